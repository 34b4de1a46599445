// The shapes the workspace reads from the thread store, taken from the
// client core, plus the usage record the conversation shows.
export type { Project, Thread, Turn, TurnEntry, TurnInput, ThreadView as ThreadViewData, StoreState } from '../client-core';
export { runningEntry as runningTurn, ThreadStore as WorkspaceClient } from '../client-core';

export interface Usage {
  model?: string;
  input_tokens?: number;
  cached_tokens?: number;
  output_tokens?: number;
  reasoning_tokens?: number;
  model_calls?: number;
  tool_calls?: Record<string, number>;
  credits?: number;
  estimated?: boolean;
}

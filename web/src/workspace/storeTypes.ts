// The shapes the workspace reads from the thread store, taken from the
// client core.
export type { Project, Thread, Turn, TurnEntry, TurnInput, ThreadView as ThreadViewData, StoreState, Usage } from '../client-core';
export { runningEntry as runningTurn, ThreadStore as WorkspaceClient } from '../client-core';


// The shapes the workspace reads from the thread store and its snapshot.
// Structural: any store with these members fits.
import type { FlowItem } from '../conversation/flow';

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

export interface Thread {
  id: string;
  title?: string;
  project_id?: string;
  parent_id?: string;
  agent_name?: string;
  running?: boolean;
  created_at?: string;
  updated_at?: string;
}

export interface Project {
  id: string;
  name: string;
}

export interface Turn {
  id: string;
  thread_id?: string;
  status: string;
  error?: string;
  usage?: Usage;
  created_at?: string;
  completed_at?: string;
}

export interface TurnEntry {
  turn: Turn;
  items: FlowItem[];
  lastSeq: number;
}

export interface ThreadViewData {
  thread: Thread;
  turns: TurnEntry[];
}

export interface StoreState {
  threads: Thread[];
  projects: Project[];
  agents: Record<string, Thread[]>;
  views: Record<string, ThreadViewData>;
  failed: Record<string, string>;
  error?: string;
}

export interface TurnInput {
  text: string;
  images?: string[];
  mode?: 'plan' | 'ask';
}

export interface WorkspaceClient {
  subscribe(listener: () => void): () => void;
  getSnapshot(): StoreState;
  loadThreads(): Promise<void>;
  loadProjects(): Promise<void>;
  createProject(name: string): Promise<Project | undefined | void>;
  openFolder(path: string): Promise<Project | undefined | void>;
  renameProject(id: string, name: string): Promise<void>;
  deleteProject(id: string): Promise<void>;
  moveThread(id: string, projectId: string): Promise<void>;
  loadAgents(parentId: string): Promise<void>;
  openThread(id: string): Promise<void>;
  send(threadId: string | undefined, input: TurnInput, opts?: { projectId?: string }): Promise<unknown>;
  renameThread(id: string, title: string): Promise<void>;
  deleteThread(id: string): Promise<void>;
  interrupt(turnId: string): Promise<void>;
  report(code: string): void;
  clearError(): void;
}

/** The running turn of a view: the newest entry whose status is "running". */
export function runningTurn(view: ThreadViewData | undefined): TurnEntry | undefined {
  if (!view) return undefined;
  for (let i = view.turns.length - 1; i >= 0; i--) if (view.turns[i].turn.status === 'running') return view.turns[i];
  return undefined;
}

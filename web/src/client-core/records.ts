// Wire records of the server, as JSON. The client adds no fields; only the
// members it reads are typed, the rest pass through untouched.

export type TurnStatus = 'running' | 'completed' | 'interrupted' | 'failed';
export type ItemStatus = 'in_progress' | 'completed' | 'failed';

export interface Thread {
  id: string;
  title?: string;
  project_id?: string;
  parent_id?: string;
  agent_name?: string;
  running?: boolean;
  created_at?: string;
  updated_at?: string;
  [key: string]: unknown;
}

export interface Project {
  id: string;
  name: string;
  [key: string]: unknown;
}

/** What a finished turn used. */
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

export interface Turn {
  id: string;
  thread_id?: string;
  status: TurnStatus;
  error?: string;
  created_at?: string;
  completed_at?: string;
  usage?: Usage;
  [key: string]: unknown;
}

export interface FileChange {
  path: string;
  kind?: string;
  diff?: string;
  [key: string]: unknown;
}

/** One result of a web search. */
export interface SearchResult {
  title?: string;
  url?: string;
  site_name?: string;
  [key: string]: unknown;
}

/** What every item carries; members the server leaves empty are absent. */
interface ItemBase {
  id: string;
  turn_id?: string;
  status?: ItemStatus;
  [key: string]: unknown;
}

export interface UserMessageItem extends ItemBase {
  type: 'user_message';
  text?: string;
  /** Attachment addresses. */
  images?: string[];
}

export interface AgentMessageItem extends ItemBase {
  type: 'agent_message';
  text?: string;
}

export interface ReasoningItem extends ItemBase {
  type: 'reasoning';
  text?: string;
}

export interface CommandItem extends ItemBase {
  type: 'command';
  command?: string;
  cwd?: string;
  output?: string;
  exit_code?: number;
}

export interface FileChangeItem extends ItemBase {
  type: 'file_change';
  changes?: FileChange[];
}

export interface WebSearchItem extends ItemBase {
  type: 'web_search';
  /** "search" (the default), "open_page", "read_link" or "find_in_page". */
  action?: string;
  query?: string;
  url?: string;
  title?: string;
  results?: SearchResult[];
}

export interface CompactionItem extends ItemBase {
  type: 'compaction';
  text?: string;
}

export interface MemoryItem extends ItemBase {
  type: 'memory';
  /** "view", "delete", or a change. */
  kind?: string;
  title?: string;
  output?: string;
  changes?: FileChange[];
}

export interface SubagentItem extends ItemBase {
  type: 'subagent';
  /** "spawn", "send", "wait" or "list". */
  action?: string;
  title?: string;
  text?: string;
  output?: string;
  agent_ids?: string[];
}

export interface ArtifactItem extends ItemBase {
  type: 'artifact';
  /** "prepare" for a placeholder of a file still being written. */
  action?: string;
  /** "preview", a viewer kind, or a link's kind. */
  kind?: string;
  title?: string;
  url?: string;
  path?: string;
  /** The id of the newest item of the path, after folding (set by the client). */
  version?: string;
}

/** One item of a turn, by its type. */
export type Item = UserMessageItem | AgentMessageItem | ReasoningItem | CommandItem | FileChangeItem | WebSearchItem | CompactionItem | MemoryItem | SubagentItem | ArtifactItem;

export type ItemType = Item['type'];

/** One entry of a folder listing; `type` is "dir", "file" or "link". */
export interface ListEntry {
  name: string;
  type: 'dir' | 'file' | 'link' | string;
}

/** A folder's listing (`fs/list`, `GET .../fs/ls`). */
export interface Listing {
  entries: ListEntry[] | null;
  truncated?: boolean;
}

/** What a file write changed: "add" or "update", with its diff. */
export interface FileWrite {
  kind?: string;
  diff?: string;
  [key: string]: unknown;
}

export interface GitCommitRecord {
  sha: string;
  time?: number;
  subject?: string;
}

export interface GitFileRecord {
  path: string;
  old_path?: string;
  status: string;
  add: number;
  del: number;
  binary?: boolean;
  too_large?: boolean;
  diff: string;
}

/** A git diff of the thread's working folder, as the sandbox answers it. */
export interface GitDiffRecord {
  repo: boolean;
  branch?: string;
  base?: string;
  checkpoint: boolean;
  commits: GitCommitRecord[];
  files: GitFileRecord[];
  truncated?: boolean;
}

/** The commit a git commit made. */
export interface GitCommitResult {
  sha: string;
}

/** A memory note file. */
export interface MemoryFile {
  path: string;
  content: string;
  updated_by: string;
  updated_at: string;
}

/** One entry of a file's history (newest first); `content` is the file before the change. */
export interface MemoryRevision {
  id: string;
  op: string;
  content: string;
  by: string;
  created_at: string;
}

/** The signed-in user. */
export interface UserRecord {
  display_name?: string;
  phone?: string;
  avatar_url?: string;
  created_at?: string;
}

/** `GET /v1/me`: the user record, or the record under `user`. */
export type MeRecord = UserRecord & { user?: UserRecord };

/** An uploaded attachment; `id` goes into a turn's images. */
export interface AttachmentRecord {
  id: string;
  [key: string]: unknown;
}

export type EventType = 'turn.started' | 'item.started' | 'item.delta' | 'item.completed' | 'turn.completed';

export interface TurnEvent {
  seq: number;
  turn_id: string;
  type: EventType | string;
  turn?: Turn;
  item?: Item;
  item_id?: string;
  field?: string;
  delta?: string;
}

/** `thread/read` as the server answers it. */
export interface ThreadDetail {
  thread: Thread;
  turns: { turn: Turn; items: Item[] | null; last_seq: number }[] | null;
}

export interface TurnEntry {
  turn: Turn;
  items: Item[];
  lastSeq: number;
}

/** One opened thread: its record and its turns, oldest first. */
export interface ThreadView {
  thread: Thread;
  turns: TurnEntry[];
}

export interface TurnInput {
  text: string;
  images?: string[];
  mode?: 'plan' | 'ask';
}

export function viewFromDetail(d: ThreadDetail): ThreadView {
  return {
    thread: d.thread,
    turns: (d.turns ?? []).map((t) => ({ turn: t.turn, items: t.items ?? [], lastSeq: t.last_seq ?? 0 })),
  };
}

/** The newest entry whose turn runs, searched from the end. */
export function runningEntry(view: ThreadView | undefined): TurnEntry | undefined {
  if (!view) return undefined;
  for (let i = view.turns.length - 1; i >= 0; i--) {
    if (view.turns[i].turn.status === 'running') return view.turns[i];
  }
  return undefined;
}

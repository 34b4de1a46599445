import { ClientError } from './clientError';
import type {
  AttachmentRecord,
  FileWrite,
  GitCommitResult,
  GitDiffRecord,
  Listing,
  MeRecord,
  MemoryFile,
  MemoryRevision,
  Project,
  Thread,
  ThreadDetail,
  Turn,
  TurnEvent,
  TurnInput,
  UserRecord,
} from './records';

/** Memory notes of the user, or of one project. */
export type MemoryScope = { scope: 'user' } | { scope: 'project'; projectId: string };

export interface MemorySettings {
  inject: boolean;
  auto: boolean;
}

export interface MemoryApi {
  list(scope: MemoryScope): Promise<MemoryFile[]>;
  write(scope: MemoryScope, path: string, content: string): Promise<MemoryFile>;
  remove(scope: MemoryScope, path: string): Promise<void>;
  rename(scope: MemoryScope, path: string, newPath: string): Promise<void>;
  history(scope: MemoryScope, path: string): Promise<MemoryRevision[]>;
  revert(scope: MemoryScope, path: string, revisionId: string): Promise<void>;
  settings(): Promise<MemorySettings>;
  setSettings(s: MemorySettings): Promise<MemorySettings>;
}

export type EventHandler = (ev: TurnEvent) => void;
export type Unsubscribe = () => void;
/**
 * Called once when a turn's stream stops for good before "turn.completed"
 * (the server does not know the turn, refuses the stream, or is gone), with
 * the reason's code; never after the caller's own unsubscribe.
 */
export type StreamEndHandler = (code: string) => void;

export interface GitDiffQuery {
  mode: string;
  ref?: string;
  to?: string;
}

/**
 * The one server interface of the page, as the views get it from the
 * context. Both transports implement every member but the ones marked for
 * one transport. The members below the threads are capabilities: a view
 * offers a feature only when its member exists, so a view shown without a
 * server (outside a workspace, or a test giving only what it uses) offers
 * none of them. Members are methods: the transports are class instances, so
 * a member is always called on its object.
 */
export interface Transport {
  listThreads(): Promise<Thread[]>;
  startThread(opts?: { title?: string; projectId?: string }): Promise<Thread>;
  listAgents(id: string): Promise<Thread[]>;
  moveThread(id: string, projectId: string): Promise<void>;
  listProjects(): Promise<Project[]>;
  createProject(name: string): Promise<Project>;
  renameProject(id: string, name: string): Promise<void>;
  deleteProject(id: string): Promise<void>;
  readThread(id: string): Promise<ThreadDetail>;
  renameThread(id: string, title: string): Promise<void>;
  deleteThread(id: string): Promise<void>;
  startTurn(id: string, input: TurnInput): Promise<Turn>;
  interrupt(turnId: string): Promise<void>;
  /** Follows a turn's events after `since`; the result stops following. */
  subscribe(turnId: string, since: number, handler: EventHandler, onEnd?: StreamEndHandler): Unsubscribe;

  // Files and memory.
  listDir?(id: string, path: string): Promise<Listing>;
  readFile?(id: string, path: string): Promise<Blob>;
  writeFile?(id: string, path: string, content: string): Promise<FileWrite>;
  memory?: MemoryApi;

  // Line protocol only. `call` is the raw request: its result is the method's.
  call?(method: string, params?: Record<string, unknown>): Promise<unknown>;
  /**
   * Reports, once, that the server is gone for good (the desktop's server
   * process ended; it is not started again): at once when it already is.
   */
  onStopped?(handler: () => void): void;
  openFolder?(path: string): Promise<Project>;

  // HTTP only.
  readonly baseUrl?: string;
  getMe?(): Promise<MeRecord>;
  updateMe?(patch: Partial<UserRecord>): Promise<void>;
  signOut?(): Promise<void>;
  createEntry?(id: string, path: string, type: 'file' | 'dir'): Promise<void>;
  moveEntry?(id: string, from: string, to: string): Promise<void>;
  deleteEntry?(id: string, path: string): Promise<void>;
  gitDiff?(id: string, q: GitDiffQuery): Promise<GitDiffRecord>;
  gitStage?(id: string, paths: string[], unstage: boolean): Promise<void>;
  gitCommit?(id: string, message: string, all: boolean): Promise<GitCommitResult>;
  openTerminal?(id: string, size: { cols: number; rows: number }): Promise<string>;
  upload?(file: Blob): Promise<AttachmentRecord>;
  loadAttachment?(url: string): Promise<Blob>;
}

const offline = () => Promise.reject(new ClientError('network'));

/**
 * The transport of a view shown without a server: every request fails with
 * "network", streams never deliver, and it offers no capability.
 */
export const NO_SERVER: Transport = {
  listThreads: offline,
  startThread: offline,
  listAgents: offline,
  moveThread: offline,
  listProjects: offline,
  createProject: offline,
  renameProject: offline,
  deleteProject: offline,
  readThread: offline,
  renameThread: offline,
  deleteThread: offline,
  startTurn: offline,
  interrupt: offline,
  subscribe: () => () => {},
};

/** Scope parameters as both transports send them. */
export function scopeParams(s: MemoryScope): Record<string, string> {
  return s.scope === 'project' ? { scope: 'project', project_id: s.projectId } : { scope: 'user' };
}

import type { Item, Project, Thread, ThreadDetail, Turn, TurnEvent, TurnInput } from "./records";

/** Memory notes of the user, or of one project. */
export type MemoryScope = { scope: "user" } | { scope: "project"; projectId: string };

export interface MemorySettings {
  inject: boolean;
  auto: boolean;
}

export interface MemoryApi {
  list(scope: MemoryScope): Promise<unknown[]>;
  write(scope: MemoryScope, path: string, content: string): Promise<unknown>;
  remove(scope: MemoryScope, path: string): Promise<void>;
  rename(scope: MemoryScope, path: string, newPath: string): Promise<unknown>;
  history(scope: MemoryScope, path: string): Promise<unknown[]>;
  revert(scope: MemoryScope, path: string, revisionId: string): Promise<unknown>;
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
 * The one server interface of the page. Both transports implement the
 * required members; the optional ones exist on one transport only, and a
 * view offers a feature only when its member exists.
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
  listDir(id: string, path: string): Promise<unknown>;
  readFile(id: string, path: string): Promise<Blob>;
  writeFile(id: string, path: string, content: string): Promise<unknown>;
  memory: MemoryApi;
  /** Follows a turn's events after `since`; the result stops following. */
  subscribe(turnId: string, since: number, handler: EventHandler, onEnd?: StreamEndHandler): Unsubscribe;

  // Line protocol only.
  call?(method: string, params?: Record<string, unknown>): Promise<unknown>;
  openFolder?(path: string): Promise<Project>;

  // HTTP only.
  getMe?(): Promise<unknown>;
  updateMe?(patch: Record<string, unknown>): Promise<unknown>;
  signOut?(): Promise<void>;
  createEntry?(id: string, path: string, type: string): Promise<void>;
  moveEntry?(id: string, from: string, to: string): Promise<void>;
  deleteEntry?(id: string, path: string): Promise<void>;
  gitDiff?(id: string, q: GitDiffQuery): Promise<unknown>;
  gitStage?(id: string, paths: string[], unstage: boolean): Promise<void>;
  gitCommit?(id: string, message: string, all: boolean): Promise<unknown>;
  openTerminal?(id: string, size: { cols: number; rows: number }): Promise<string>;
  upload?(file: Blob): Promise<Item | Record<string, unknown>>;
  loadAttachment?(url: string): Promise<Blob>;
}

/** Scope parameters as both transports send them. */
export function scopeParams(s: MemoryScope): Record<string, string> {
  return s.scope === "project" ? { scope: "project", project_id: s.projectId } : { scope: "user" };
}

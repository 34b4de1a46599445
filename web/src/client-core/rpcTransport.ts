import { ClientError, errorCode } from './clientError';
import type { FileWrite, Listing, MemoryFile, MemoryRevision, Project, Thread, ThreadDetail, Turn, TurnEvent, TurnInput } from './records';
import { scopeParams, type EventHandler, type MemoryApi, type MemoryScope, type MemorySettings, type StreamEndHandler, type Transport, type Unsubscribe } from './transport';

/**
 * A channel of protocol lines. `send` may return a promise whose rejection
 * means the line was not delivered. `listen` delivers every incoming line.
 * `onClosed`, when the channel offers it, reports that the server is gone
 * for good (its output ended): requests still waiting then fail with
 * "network", and every later one with "agent_stopped".
 */
export interface LineChannel {
  send(line: string): void | Promise<unknown>;
  listen(handler: (line: string) => void): void;
  onClosed?(handler: () => void): void;
}

export interface RpcOptions {
  /** Time limit of every request but `turn/subscribe`, in ms (default 120 s). */
  timeoutMs?: number;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

interface Pending {
  resolve(v: unknown): void;
  reject(e: unknown): void;
  timer?: unknown;
}

/** The longest line the server reads, its line feed included (UTF-8 bytes). */
export const MAX_LINE_BYTES = 4 * 1024 * 1024;

/** Whether the line and its line feed fit the server's limit. */
function fits(line: string): boolean {
  // A UTF-16 unit is at most 3 bytes of UTF-8: only long lines are counted.
  if ((line.length + 1) * 3 <= MAX_LINE_BYTES) return true;
  return new TextEncoder().encode(line).length + 1 <= MAX_LINE_BYTES;
}

/** Drops undefined members so they are absent from the JSON. */
function defined(p: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(p)) if (v !== undefined) out[k] = v;
  return out;
}

function decodeBase64(data: string): Uint8Array<ArrayBuffer> {
  const bin = atob(data);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return bytes;
}

/**
 * The JSON line protocol over a line channel. Ids come from a counter that
 * starts at 1 and is never reset; replies are matched by id. Requests end
 * with their reply, with "network" when the line is not delivered, when the
 * channel closes, or (all but `turn/subscribe`) when the time limit passes;
 * once the channel has closed, at once with "agent_stopped".
 */
export class RpcTransport implements Transport {
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();
  private readonly handlers = new Map<string, Set<EventHandler>>();
  /** Enders of the live subscriptions, for a server that goes away. */
  private readonly streams = new Set<(code: string) => void>();
  private readonly timeoutMs: number;
  private readonly setTimer: (fn: () => void, ms: number) => unknown;
  private readonly clearTimer: (h: unknown) => void;
  private stopped = false;
  private readonly stopListeners: (() => void)[] = [];

  constructor(
    private readonly channel: LineChannel,
    opts: RpcOptions = {},
  ) {
    this.timeoutMs = opts.timeoutMs ?? 120_000;
    this.setTimer = opts.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
    this.clearTimer = opts.clearTimer ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
    channel.listen((line) => this.receive(line));
    channel.onClosed?.(() => this.stop());
  }

  onStopped(handler: () => void): void {
    if (this.stopped) handler();
    else this.stopListeners.push(handler);
  }

  /** The server is gone for good: everything waiting fails, and so does every later request. */
  private stop(): void {
    if (this.stopped) return;
    this.stopped = true;
    this.failAll();
    for (const h of this.stopListeners.splice(0)) h();
  }

  call(method: string, params?: Record<string, unknown>): Promise<unknown> {
    if (this.stopped) return Promise.reject(new ClientError('agent_stopped'));
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const entry: Pending = { resolve, reject };
      this.pending.set(id, entry);
      if (method !== 'turn/subscribe' && this.timeoutMs > 0) {
        entry.timer = this.setTimer(() => this.settle(id)?.reject(new ClientError('network')), this.timeoutMs);
      }
      const line = JSON.stringify({ id, method, params: params ? defined(params) : {} });
      // The server would answer a longer line with an error that names no
      // request: it is refused here.
      if (!fits(line)) {
        this.settle(id)?.reject(new ClientError('too_large'));
        return;
      }
      let sent: void | Promise<unknown>;
      try {
        sent = this.channel.send(line);
      } catch {
        this.settle(id)?.reject(new ClientError('network'));
        return;
      }
      if (sent && typeof (sent as Promise<unknown>).then === 'function') {
        (sent as Promise<unknown>).then(undefined, () => this.settle(id)?.reject(new ClientError('network')));
      }
    });
  }

  /**
   * Fails every request still waiting with "network" and ends every live
   * turn stream the same way (the server is gone).
   */
  failAll(): void {
    const ids = [...this.pending.keys()];
    for (const id of ids) this.settle(id)?.reject(new ClientError('network'));
    for (const end of [...this.streams]) end('network');
  }

  private settle(id: number): Pending | undefined {
    const p = this.pending.get(id);
    if (!p) return undefined;
    this.pending.delete(id);
    if (p.timer !== undefined) this.clearTimer(p.timer);
    return p;
  }

  private receive(line: string): void {
    let msg: { id?: unknown; method?: unknown; params?: unknown; error?: { code?: unknown } | null; result?: unknown };
    try {
      msg = JSON.parse(line);
    } catch {
      return;
    }
    if (!msg || typeof msg !== 'object') return;
    if (msg.method === 'event' && msg.params != null) {
      const ev = msg.params as TurnEvent;
      const set = this.handlers.get(ev.turn_id);
      if (set) for (const h of [...set]) h(ev);
      return;
    }
    if (typeof msg.id !== 'number') return;
    const p = this.settle(msg.id);
    if (!p) return;
    if (msg.error != null) {
      const code = typeof msg.error.code === 'string' && msg.error.code ? msg.error.code : 'internal';
      p.reject(new ClientError(code));
    } else {
      p.resolve(msg.result);
    }
  }

  subscribe(turnId: string, since: number, handler: EventHandler, onEnd?: StreamEndHandler): Unsubscribe {
    let set = this.handlers.get(turnId);
    if (!set) {
      set = new Set();
      this.handlers.set(turnId, set);
    }
    let done = false;
    const remove = () => {
      done = true;
      this.streams.delete(end);
      const s = this.handlers.get(turnId);
      if (!s) return;
      s.delete(wrapper);
      if (s.size === 0) this.handlers.delete(turnId);
    };
    const wrapper: EventHandler = (ev) => {
      handler(ev);
      if (ev.type === 'turn.completed') remove();
    };
    // A refused subscription, or a server that went away while the turn ran,
    // ends the stream for good: the caller hears of it unless it already left.
    const end = (code: string) => {
      if (done) return;
      remove();
      onEnd?.(code);
    };
    set.add(wrapper);
    this.streams.add(end);
    this.call('turn/subscribe', { turn_id: turnId, since }).catch((e: unknown) => end(errorCode(e)));
    return remove;
  }

  /** How many turns have event handlers (for tests and diagnostics). */
  get followedTurns(): number {
    return this.handlers.size;
  }

  private async req<T>(method: string, params?: Record<string, unknown>): Promise<T> {
    return (await this.call(method, params)) as T;
  }

  async listThreads(): Promise<Thread[]> {
    return (await this.req<{ threads: Thread[] | null }>('thread/list')).threads ?? [];
  }
  startThread(opts?: { title?: string; projectId?: string }): Promise<Thread> {
    return this.req('thread/start', { title: opts?.title, project_id: opts?.projectId });
  }
  async listAgents(id: string): Promise<Thread[]> {
    return (await this.req<{ threads: Thread[] | null }>('thread/agents', { id })).threads ?? [];
  }
  async moveThread(id: string, projectId: string): Promise<void> {
    await this.call('thread/move', { id, project_id: projectId });
  }
  async listProjects(): Promise<Project[]> {
    return (await this.req<{ projects: Project[] | null }>('project/list')).projects ?? [];
  }
  createProject(name: string): Promise<Project> {
    return this.req('project/create', { name });
  }
  async renameProject(id: string, name: string): Promise<void> {
    await this.call('project/rename', { id, name });
  }
  async deleteProject(id: string): Promise<void> {
    await this.call('project/delete', { id });
  }
  readThread(id: string): Promise<ThreadDetail> {
    return this.req('thread/read', { id });
  }
  async renameThread(id: string, title: string): Promise<void> {
    await this.call('thread/rename', { id, title });
  }
  async deleteThread(id: string): Promise<void> {
    await this.call('thread/delete', { id });
  }
  startTurn(id: string, input: TurnInput): Promise<Turn> {
    return this.req('turn/start', { id, text: input.text, images: input.images, mode: input.mode });
  }
  async interrupt(turnId: string): Promise<void> {
    await this.call('turn/interrupt', { turn_id: turnId });
  }
  listDir(id: string, path: string): Promise<Listing> {
    return this.req('fs/list', { id, path });
  }
  async readFile(id: string, path: string): Promise<Blob> {
    const r = await this.req<{ data?: string }>('fs/read', { id, path });
    return new Blob([decodeBase64(r?.data ?? '')]);
  }
  writeFile(id: string, path: string, content: string): Promise<FileWrite> {
    return this.req('fs/write', { id, path, content });
  }
  openFolder(path: string): Promise<Project> {
    return this.req('folder/open', { path });
  }

  readonly memory: MemoryApi = {
    list: async (s: MemoryScope) => (await this.req<{ files: MemoryFile[] | null }>('memory/list', scopeParams(s))).files ?? [],
    write: (s, path, content) => this.req<MemoryFile>('memory/write', { ...scopeParams(s), path, content }),
    remove: async (s, path) => {
      await this.call('memory/delete', { ...scopeParams(s), path });
    },
    rename: async (s, path, newPath) => {
      await this.call('memory/rename', { ...scopeParams(s), path, new_path: newPath });
    },
    history: async (s, path) => (await this.req<{ revisions: MemoryRevision[] | null }>('memory/history', { ...scopeParams(s), path })).revisions ?? [],
    revert: async (s, path, revisionId) => {
      await this.call('memory/revert', { ...scopeParams(s), path, revision_id: revisionId });
    },
    settings: () => this.req<MemorySettings>('memory/settings'),
    setSettings: (s) => this.req<MemorySettings>('memory/settings/set', { inject: s.inject, auto: s.auto }),
  };
}

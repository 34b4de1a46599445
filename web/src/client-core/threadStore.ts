import { applyTurnEvent } from './applyTurnEvent';
import { errorCode } from './clientError';
import { runningEntry, viewFromDetail, type Project, type Thread, type ThreadDetail, type ThreadView, type TurnEvent, type TurnInput } from './records';
import type { FirstLoads } from './firstLoads';
import type { Transport, Unsubscribe } from './transport';

export interface StoreState {
  /** Top-level threads, newest updated first (server order). */
  threads: Thread[];
  /** Whether a thread list has arrived yet (until then `threads` is only empty, not known to be). */
  threadsListed: boolean;
  projects: Project[];
  /** Parent thread id -> its sub-agent threads. */
  agents: Record<string, Thread[]>;
  /** Thread id -> opened thread view. */
  views: Record<string, ThreadView>;
  /** Thread id -> code of the last failed `openThread`. */
  failed: Record<string, string>;
  /** Code of the last failed store operation. */
  error?: string;
  /** Server restarts noticed: conversations live in the server's memory, so each one took the earlier ones. */
  restarts: number;
}

/** What `send` tells its caller: the thread used, and whether the turn started. */
export interface SendResult {
  threadId?: string;
  ok: boolean;
}

/** How flushes and the poll are timed; the page's own clocks by default. */
export interface StoreScheduler {
  frame(fn: () => void): () => void;
  timer(fn: () => void, ms: number): () => void;
}

export const POLL_MS = 4000;
/** How often an unreachable server is asked again. */
export const RECHECK_MS = 2000;
export const HIDDEN_FLUSH_MS = 50;

function timer(fn: () => void, ms: number): () => void {
  const t = setTimeout(fn, ms);
  return () => clearTimeout(t);
}

/** Next animation frame while the page shows, else a 50 ms timer. */
export const pageScheduler: StoreScheduler = {
  frame(fn) {
    const hidden = typeof document !== 'undefined' && document.hidden;
    if (!hidden && typeof requestAnimationFrame === 'function') {
      const id = requestAnimationFrame(() => fn());
      return () => cancelAnimationFrame(id);
    }
    return timer(fn, HIDDEN_FLUSH_MS);
  },
  timer,
};

interface Queued {
  threadId: string;
  turnId: string;
  event: TurnEvent;
}

/**
 * The page's single store of threads, projects, sub-agent lists and open
 * conversation views. It follows running turns, batches their events and
 * folds them into the views once per animation frame. The state object is
 * replaced on every change and never mutated. Operations never throw: their
 * failures land in `error` (or in `failed` for `openThread`).
 */
export class ThreadStore {
  private state: StoreState = { threads: [], threadsListed: false, projects: [], agents: {}, views: {}, failed: {}, restarts: 0 };
  private readonly listeners = new Set<() => void>();
  private readonly subs = new Map<string, Unsubscribe>();
  private poll?: () => void;
  private recheckTimer?: () => void;
  private queue: Queued[] = [];
  private frame?: () => void;
  private disposed = false;
  private stopped = false;

  constructor(
    readonly transport: Transport,
    private readonly sched: StoreScheduler = pageScheduler,
    private first?: FirstLoads,
  ) {
    transport.onStopped?.(() => this.serverStopped());
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): StoreState => this.state;

  private set(patch: Partial<StoreState>): void {
    this.state = { ...this.state, ...patch };
    for (const l of [...this.listeners]) l();
  }

  private fail(e: unknown): void {
    // A server gone for good is said once, by the page around the store:
    // what fails because of it says nothing more.
    if (this.stopped) return;
    const code = errorCode(e);
    this.set({ error: code });
    if (code === 'network') this.scheduleRecheck();
  }

  private scheduleRecheck(): void {
    if (this.recheckTimer || this.disposed) return;
    this.recheckTimer = this.sched.timer(() => {
      this.recheckTimer = undefined;
      void this.recheck();
    }, RECHECK_MS);
  }

  /**
   * Asks the server for its threads again (after it could not be reached, or
   * answered "not found" for a thread it listed). Reachable again, the
   * network error goes; when it no longer has any of the threads this page
   * knew, it restarted: the page forgets them and says so.
   */
  private async recheck(): Promise<void> {
    let list: Thread[];
    try {
      list = await this.transport.listThreads();
    } catch (e) {
      if (errorCode(e) === 'network') this.scheduleRecheck();
      return;
    }
    if (this.disposed) return;
    const known = new Set([...this.state.threads.map((t) => t.id), ...Object.keys(this.state.views)]);
    if (known.size > 0 && !list.some((t) => known.has(t.id))) {
      for (const stop of this.subs.values()) stop();
      this.subs.clear();
      this.queue = [];
      this.set({ threads: list, threadsListed: true, views: {}, failed: {}, agents: {}, error: 'server_restarted', restarts: this.state.restarts + 1 });
      void this.loadProjects();
    } else {
      this.set({ threads: list, threadsListed: true, error: this.state.error === 'network' ? undefined : this.state.error });
    }
    this.schedulePoll();
  }

  report(code: string): void {
    this.set({ error: code });
  }

  clearError(): void {
    if (this.state.error !== undefined) this.set({ error: undefined });
  }

  loadThreads(): Promise<void> {
    return this.takeThreads(() => this.transport.listThreads());
  }

  private async takeThreads(ask: () => Promise<Thread[]>): Promise<void> {
    try {
      this.set({ threads: await ask(), threadsListed: true });
      this.schedulePoll();
    } catch (e) {
      this.fail(e);
    }
  }

  private schedulePoll(): void {
    this.poll?.();
    this.poll = undefined;
    if (this.disposed) return;
    const { threads, agents } = this.state;
    const running = threads.some((t) => t.running) || Object.values(agents).some((l) => l.some((t) => t.running));
    if (!running) return;
    this.poll = this.sched.timer(() => {
      this.poll = undefined;
      void this.loadThreads();
      for (const p of Object.keys(this.state.agents)) void this.loadAgents(p);
    }, POLL_MS);
  }

  /**
   * The workspace's first loads: threads and projects and, for a thread
   * named in the address, its view and its sub-agents. Answers the page
   * asked for before the store existed (`FirstLoads`, for the same thread)
   * are used instead of asking again, once.
   */
  async start(threadId?: string): Promise<void> {
    const early = this.first?.threadId === threadId ? this.first : undefined;
    this.first = undefined;
    await Promise.all([
      early ? this.takeThreads(() => early.threads) : this.loadThreads(),
      early ? this.takeProjects(() => early.projects) : this.loadProjects(),
      ...(threadId
        ? [early?.thread ? this.takeThread(threadId, () => early.thread!) : this.openThread(threadId), early?.agents ? this.takeAgents(threadId, () => early.agents!) : this.loadAgents(threadId)]
        : []),
    ]);
  }

  loadProjects(): Promise<void> {
    return this.takeProjects(() => this.transport.listProjects());
  }

  private async takeProjects(ask: () => Promise<Project[]>): Promise<void> {
    try {
      this.set({ projects: await ask() });
    } catch (e) {
      this.fail(e);
    }
  }

  async createProject(name: string): Promise<Project | undefined> {
    try {
      const p = await this.transport.createProject(name);
      this.set({ projects: [...this.state.projects, p] });
      return p;
    } catch (e) {
      this.fail(e);
      return undefined;
    }
  }

  async openFolder(path: string): Promise<Project | undefined> {
    if (!this.transport.openFolder) return undefined;
    try {
      const p = await this.transport.openFolder(path);
      if (!this.state.projects.some((x) => x.id === p.id)) this.set({ projects: [...this.state.projects, p] });
      return p;
    } catch (e) {
      this.fail(e);
      return undefined;
    }
  }

  async renameProject(id: string, name: string): Promise<void> {
    try {
      await this.transport.renameProject(id, name);
      this.set({ projects: this.state.projects.map((p) => (p.id === id ? { ...p, name } : p)) });
    } catch (e) {
      this.fail(e);
    }
  }

  async deleteProject(id: string): Promise<void> {
    try {
      await this.transport.deleteProject(id);
      this.set({
        projects: this.state.projects.filter((p) => p.id !== id),
        threads: this.state.threads.map((t) => (t.project_id === id ? withProject(t, '') : t)),
      });
    } catch (e) {
      this.fail(e);
    }
  }

  async moveThread(id: string, projectId: string): Promise<void> {
    try {
      await this.transport.moveThread(id, projectId);
      const views = { ...this.state.views };
      if (views[id]) views[id] = { ...views[id], thread: withProject(views[id].thread, projectId) };
      this.set({
        threads: this.state.threads.map((t) => (t.id === id ? withProject(t, projectId) : t)),
        views,
      });
    } catch (e) {
      this.fail(e);
    }
  }

  loadAgents(parentId: string): Promise<void> {
    return this.takeAgents(parentId, () => this.transport.listAgents(parentId));
  }

  private async takeAgents(parentId: string, ask: () => Promise<Thread[]>): Promise<void> {
    try {
      const list = await ask();
      this.set({ agents: { ...this.state.agents, [parentId]: list } });
      for (const a of list) {
        if (a.running && !runningEntry(this.state.views[a.id])) void this.openThread(a.id);
      }
      this.schedulePoll();
    } catch (e) {
      this.fail(e);
    }
  }

  openThread(id: string): Promise<void> {
    return this.takeThread(id, () => this.transport.readThread(id));
  }

  private async takeThread(id: string, ask: () => Promise<ThreadDetail>): Promise<void> {
    try {
      const view = viewFromDetail(await ask());
      const failed = { ...this.state.failed };
      delete failed[id];
      this.set({ failed, views: { ...this.state.views, [view.thread.id]: view } });
      for (const e of view.turns) {
        if (e.turn.status === 'running') this.follow(view.thread.id, e.turn.id, e.lastSeq);
      }
    } catch (e) {
      const code = errorCode(e);
      this.set({ failed: { ...this.state.failed, [id]: code } });
      if (code === 'network') this.scheduleRecheck();
      else if (code === 'not_found' && this.state.threads.some((t) => t.id === id)) void this.recheck();
    }
  }

  async send(threadId: string | undefined, input: TurnInput, opts?: { projectId?: string }): Promise<SendResult> {
    let created: string | undefined;
    try {
      let id = threadId;
      if (id === undefined) {
        const thread = await this.transport.startThread({ projectId: opts?.projectId });
        id = created = thread.id;
        this.set({
          threads: [thread, ...this.state.threads.filter((t) => t.id !== thread.id)],
          views: { ...this.state.views, [thread.id]: { thread, turns: [] } },
        });
      }
      const turn = await this.transport.startTurn(id, input);
      const view = this.state.views[id];
      if (view && !view.turns.some((e) => e.turn.id === turn.id)) {
        this.set({
          views: { ...this.state.views, [id]: { thread: view.thread, turns: [...view.turns, { turn, items: [], lastSeq: 0 }] } },
        });
      }
      this.follow(id, turn.id, 0);
      return { threadId: id, ok: true };
    } catch (e) {
      this.fail(e);
      // A thread made for a start that was refused stays empty: it goes again.
      if (created !== undefined) void this.dropEmpty(created);
      // Another client's turn runs in this thread: show it and follow it.
      if (threadId !== undefined && errorCode(e) === 'thread_busy') void this.openThread(threadId);
      // The thread is gone: perhaps with a restarted server.
      if (threadId !== undefined && errorCode(e) === 'not_found') void this.recheck();
      return { threadId, ok: false };
    }
  }

  private async dropEmpty(id: string): Promise<void> {
    const views = { ...this.state.views };
    delete views[id];
    this.set({ threads: this.state.threads.filter((t) => t.id !== id), views });
    try {
      await this.transport.deleteThread(id);
    } catch {
      // Left on the server (it is down, say): the list shows it once it is read again.
    }
  }

  async renameThread(id: string, title: string): Promise<void> {
    try {
      await this.transport.renameThread(id, title);
    } catch (e) {
      this.fail(e);
      return;
    }
    await this.loadThreads();
  }

  async deleteThread(id: string): Promise<void> {
    try {
      await this.transport.deleteThread(id);
      const views = { ...this.state.views };
      delete views[id];
      this.set({ threads: this.state.threads.filter((t) => t.id !== id), views });
    } catch (e) {
      this.fail(e);
    }
  }

  async syncThread(id: string): Promise<void> {
    const parent = this.state.views[id]?.thread.parent_id;
    if (parent) {
      await this.loadAgents(parent);
      return;
    }
    await this.loadThreads();
    const listed = this.state.threads.find((t) => t.id === id);
    const view = this.state.views[id];
    if (listed && view) this.set({ views: { ...this.state.views, [id]: { ...view, thread: listed } } });
  }

  async interrupt(turnId: string): Promise<void> {
    try {
      await this.transport.interrupt(turnId);
    } catch (e) {
      this.fail(e);
    }
  }

  /** Follows a turn once: a second call for the same turn does nothing. */
  private follow(threadId: string, turnId: string, since: number): void {
    if (this.disposed || this.subs.has(turnId)) return;
    const stop = this.transport.subscribe(
      turnId,
      since,
      (event) => this.enqueue({ threadId, turnId, event }),
      () => void this.lost(threadId, turnId),
    );
    this.subs.set(turnId, stop);
  }

  /**
   * A turn's stream stopped for good before its end (the server restarted,
   * forgot the turn or refused the stream): the thread and the list are read
   * again, and a turn still marked running that can no longer be followed
   * ends here as failed, so the view is not left live for ever.
   */
  private async lost(threadId: string, turnId: string): Promise<void> {
    if (this.disposed) return;
    this.subs.delete(turnId);
    const parent = this.state.views[threadId]?.thread.parent_id;
    const [read] = await Promise.allSettled([this.transport.readThread(threadId), parent ? this.loadAgents(parent) : this.loadThreads()]);
    if (this.disposed) return;
    const known = read.status === 'fulfilled' ? viewFromDetail(read.value) : this.state.views[threadId];
    if (!known) return;
    const view = endTurn(known, turnId);
    this.set({ views: { ...this.state.views, [threadId]: view } });
    for (const e of view.turns) {
      if (e.turn.status === 'running') this.follow(threadId, e.turn.id, e.lastSeq);
    }
  }

  /**
   * The server is gone for good: nothing runs any more (no list spins, no
   * view stays live) and polling ends.
   */
  private serverStopped(): void {
    this.stopped = true;
    if (this.disposed) return;
    this.poll?.();
    this.poll = undefined;
    const still = (t: Thread): Thread => (t.running ? { ...t, running: false } : t);
    const agents: Record<string, Thread[]> = {};
    for (const [k, l] of Object.entries(this.state.agents)) agents[k] = l.map(still);
    const views: Record<string, ThreadView> = {};
    for (const [k, v] of Object.entries(this.state.views)) {
      let view: ThreadView = { ...v, thread: still(v.thread) };
      for (let e = runningEntry(view); e; e = runningEntry(view)) view = endTurn(view, e.turn.id);
      views[k] = view;
    }
    this.set({ threads: this.state.threads.map(still), agents, views });
  }

  /** Whether any turn runs: in the thread and sub-agent lists, or in an open view. */
  turnRunning(): boolean {
    const { threads, agents, views } = this.state;
    return threads.some((t) => t.running) || Object.values(agents).some((l) => l.some((t) => t.running)) || Object.values(views).some((v) => !!runningEntry(v));
  }

  /** Whether a turn has a live subscription (for tests and diagnostics). */
  following(turnId: string): boolean {
    return this.subs.has(turnId);
  }

  private enqueue(q: Queued): void {
    if (this.disposed) return;
    this.queue.push(q);
    if (this.frame) return;
    this.frame = this.sched.frame(() => {
      this.frame = undefined;
      this.flush();
    });
  }

  private flush(): void {
    const batch = this.queue;
    if (batch.length === 0) return;
    this.queue = [];
    const views = { ...this.state.views };
    for (const q of batch) {
      const v = views[q.threadId];
      if (v) views[q.threadId] = applyTurnEvent(v, q.event);
    }
    this.set({ views });
    for (const q of batch) this.react(q);
  }

  private react({ threadId, turnId, event }: Queued): void {
    if (event.type === 'item.completed' && event.item) {
      if (event.item.type === 'user_message' && !this.state.views[threadId]?.thread.title) void this.syncThread(threadId);
      if (event.item.type === 'subagent' && event.item.action !== 'wait' && event.item.action !== 'list') {
        void this.loadAgents(threadId);
      }
    }
    if (event.type === 'turn.completed') {
      const stop = this.subs.get(turnId);
      if (stop) {
        this.subs.delete(turnId);
        stop();
      }
      void this.syncThread(threadId);
    }
  }

  dispose(): void {
    this.disposed = true;
    this.poll?.();
    this.poll = undefined;
    this.recheckTimer?.();
    this.recheckTimer = undefined;
    this.frame?.();
    this.frame = undefined;
    this.queue = [];
    for (const stop of this.subs.values()) stop();
    this.subs.clear();
    this.listeners.clear();
  }
}

/** The view with the given turn no longer running (ended as failed), or the view itself. */
function endTurn(view: ThreadView, turnId: string): ThreadView {
  const i = view.turns.findIndex((e) => e.turn.id === turnId);
  if (i < 0 || view.turns[i].turn.status !== 'running') return view;
  const turns = [...view.turns];
  turns[i] = { ...turns[i], turn: { ...turns[i].turn, status: 'failed' } };
  return { thread: view.thread, turns };
}

function withProject(t: Thread, projectId: string): Thread {
  const out = { ...t };
  if (projectId) out.project_id = projectId;
  else delete out.project_id;
  return out;
}

// @vitest-environment node
import { describe, expect, test } from 'vitest';
import { ClientError } from './clientError';
import type { Thread, ThreadDetail, Turn, TurnEvent } from './records';
import { POLL_MS, ThreadStore, type StoreScheduler } from './threadStore';
import type { EventHandler, StreamEndHandler, Transport } from './transport';

/** A scheduler the test drives by hand: frames and timers run when told. */
function manualScheduler() {
  const frames: (() => void)[] = [];
  const timers: { fn: () => void; ms: number }[] = [];
  const sched: StoreScheduler = {
    frame(fn) {
      frames.push(fn);
      return () => frames.splice(frames.indexOf(fn), 1);
    },
    timer(fn, ms) {
      const t = { fn, ms };
      timers.push(t);
      return () => {
        const i = timers.indexOf(t);
        if (i >= 0) timers.splice(i, 1);
      };
    },
  };
  return {
    sched,
    frames,
    timers,
    runFrames: () => frames.splice(0).forEach((f) => f()),
    runTimers: () => timers.splice(0).forEach((t) => t.fn()),
  };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

/** A transport of canned answers; every member the store uses is counted. */
function fakeTransport(over: Partial<Transport> = {}) {
  const handlers = new Map<string, EventHandler>();
  const ends = new Map<string, StreamEndHandler>();
  const calls: string[] = [];
  const stopped: string[] = [];
  const count =
    <A extends unknown[], R>(name: string, fn: (...a: A) => R) =>
    (...a: A) => (calls.push(name), fn(...a));
  const base: Transport = {
    listThreads: count('listThreads', async () => [] as Thread[]),
    startThread: count('startThread', async () => ({ id: 'new' })),
    listAgents: count('listAgents', async () => []),
    moveThread: async () => {},
    listProjects: async () => [],
    createProject: async (name) => ({ id: 'p', name }),
    renameProject: async () => {},
    deleteProject: async () => {},
    readThread: count('readThread', async (id): Promise<ThreadDetail> => ({ thread: { id, title: 'T' }, turns: [] })),
    renameThread: async () => {},
    deleteThread: async () => {},
    startTurn: count('startTurn', async (): Promise<Turn> => ({ id: 'turn1', status: 'running' })),
    interrupt: async () => {},
    listDir: async () => ({ entries: null }),
    readFile: async () => new Blob([]),
    writeFile: async () => ({}),
    memory: {} as Transport['memory'],
    subscribe: (turnId, _since, h, onEnd) => {
      calls.push(`subscribe ${turnId} ${_since}`);
      handlers.set(turnId, h);
      if (onEnd) ends.set(turnId, onEnd);
      return () => stopped.push(turnId);
    },
  };
  const t = { ...base } as Record<string, unknown>;
  for (const [k, v] of Object.entries(over)) t[k] = typeof v === 'function' ? count(k, v as (...a: unknown[]) => unknown) : v;
  return { t: t as unknown as Transport, handlers, ends, calls, stopped };
}

const ev = (seq: number, type: string, extra: Partial<TurnEvent> = {}): TurnEvent => ({ seq, turn_id: 'turn1', type, ...extra });

describe('ThreadStore', () => {
  test.each([
    ['refused (invalid_request)', 'invalid_request', async () => {}],
    ['refused while the server goes down', 'network', () => Promise.reject(new ClientError('network'))],
  ])('send on a new thread whose turn/start is %s leaves no empty thread behind, returns no id and records the code', async (_name, code, deleteThread) => {
    const f = fakeTransport({ startTurn: () => Promise.reject(new ClientError(code)), deleteThread });
    const m = manualScheduler();
    const s = new ThreadStore(f.t, m.sched);
    const r = await s.send(undefined, { text: 'hi' }, { projectId: 'p1' });
    expect(r).toEqual({ threadId: undefined, ok: false });
    await settle();
    const st = s.getSnapshot();
    expect(f.calls).toContain('deleteThread');
    expect(st.threads.map((t) => t.id)).toEqual([]);
    expect(st.views['new']).toBeUndefined();
    expect(st.error).toBe(code);
    expect(f.calls.some((c) => c.startsWith('subscribe'))).toBe(false);
  });

  // Conversations live in the server's memory: after a restart it lists none
  // of the threads the page knew. The page says so instead of keeping a
  // "Network error" and a conversation that answers "Not found".
  test.each<[string, string, string[], { error?: string; restarts: number; threads: string[]; views: string[] }]>([
    ['down, then back with its threads', 'network', ['a', 'b'], { error: undefined, restarts: 0, threads: ['a', 'b'], views: ['a'] }],
    ['down, then back restarted', 'network', [], { error: 'server_restarted', restarts: 1, threads: [], views: [] }],
    ['restarted between two requests (the open thread is not found)', 'not_found', ['c'], { error: 'server_restarted', restarts: 1, threads: ['c'], views: [] }],
    ['one thread deleted elsewhere (not found, the others remain)', 'not_found', ['b'], { error: undefined, restarts: 0, threads: ['b'], views: ['a'] }],
  ])('a server %s', async (_name, code, after, want) => {
    let list: Thread[] = [{ id: 'a' }, { id: 'b' }];
    let down = false;
    let projectLoads = 0;
    const f = fakeTransport({
      listThreads: async () => {
        if (down) throw new ClientError('network');
        return list;
      },
      readThread: async (id) => {
        if (down) throw new ClientError('network');
        if (!list.some((t) => t.id === id)) throw new ClientError('not_found');
        return { thread: { id }, turns: [] };
      },
      listProjects: async () => (projectLoads++, []),
    });
    const m = manualScheduler();
    const s = new ThreadStore(f.t, m.sched);
    await s.loadThreads();
    await s.openThread('a');
    if (code === 'network') {
      down = true;
      await s.loadThreads();
      expect(s.getSnapshot().error).toBe('network');
      // Still down at the first check: asked again later.
      m.runTimers();
      await settle();
      expect(s.getSnapshot().error).toBe('network');
      down = false;
      list = after.map((id) => ({ id }));
      m.runTimers();
    } else {
      list = after.map((id) => ({ id }));
      await s.openThread('a');
      if (!want.views.includes('a')) expect(s.getSnapshot().failed).toEqual({});
    }
    await settle();
    await settle();
    const st = s.getSnapshot();
    expect({ error: st.error, restarts: st.restarts, threads: st.threads.map((t) => t.id), views: Object.keys(st.views) }).toEqual(want);
    expect(projectLoads).toBe(want.restarts);
    s.dispose();
  });

  test('a non-client failure is recorded as internal; clearError and report set the code', async () => {
    const s = new ThreadStore(fakeTransport({ listThreads: () => Promise.reject(new Error('boom')) }).t, manualScheduler().sched);
    await s.loadThreads();
    expect(s.getSnapshot().error).toBe('internal');
    s.clearError();
    expect(s.getSnapshot().error).toBeUndefined();
    s.report('file_too_large');
    expect(s.getSnapshot().error).toBe('file_too_large');
  });

  test("events of a followed turn fold once per frame, with one listener round, then react to the turn's end", async () => {
    const f = fakeTransport();
    const m = manualScheduler();
    const s = new ThreadStore(f.t, m.sched);
    let rounds = 0;
    s.subscribe(() => rounds++);
    await s.openThread('th');
    const r = await s.send('th', { text: 'hi' });
    expect(r).toEqual({ threadId: 'th', ok: true });
    expect(f.calls).toContain('subscribe turn1 0');
    const before = s.getSnapshot();
    rounds = 0;
    const h = f.handlers.get('turn1')!;
    h(ev(1, 'turn.started', { turn: { id: 'turn1', status: 'running' } }));
    h(ev(2, 'item.started', { item: { id: 'm', type: 'agent_message', status: 'in_progress' } }));
    for (let i = 0; i < 5; i++) h(ev(3 + i, 'item.delta', { item_id: 'm', delta: 'ab' }));
    expect(m.frames).toHaveLength(1);
    expect(s.getSnapshot()).toBe(before);
    m.runFrames();
    expect(rounds).toBe(1);
    const view = s.getSnapshot().views['th'];
    expect(view.turns).toHaveLength(1);
    expect(view.turns[0].items[0].text).toBe('ababababab');
    expect(view.turns[0].lastSeq).toBe(7);

    h(ev(8, 'turn.completed', { turn: { id: 'turn1', status: 'completed' } }));
    m.runFrames();
    expect(f.stopped).toEqual(['turn1']);
    expect(s.following('turn1')).toBe(false);
    await settle();
    expect(f.calls.filter((c) => c === 'listThreads')).toHaveLength(1); // syncThread after the end
  });

  test('a turn is followed once however often the client learns that it runs', async () => {
    const running: ThreadDetail = { thread: { id: 'th' }, turns: [{ turn: { id: 'turn1', status: 'running' }, items: [], last_seq: 6 }] };
    const f = fakeTransport({ readThread: async () => running, startTurn: async () => ({ id: 'turn1', status: 'running' }) });
    const s = new ThreadStore(f.t, manualScheduler().sched);
    await s.openThread('th');
    await s.openThread('th');
    await s.send('th', { text: 'again' });
    expect(f.calls.filter((c) => c.startsWith('subscribe'))).toEqual(['subscribe turn1 6']);
    expect(s.getSnapshot().views['th'].turns).toHaveLength(1);
  });

  test('a server gone for good: nothing runs any more, polling ends, later failures add no error', async () => {
    const running: ThreadDetail = { thread: { id: 'th', running: true }, turns: [{ turn: { id: 'turn1', status: 'running' }, items: [], last_seq: 2 }] };
    let stop: () => void = () => {};
    let up = true;
    const f = fakeTransport({
      listThreads: async () => {
        if (!up) throw new ClientError('agent_stopped');
        return [{ id: 'th', running: true }];
      },
      readThread: async () => running,
      onStopped: (h) => void (stop = h),
    });
    const m = manualScheduler();
    const s = new ThreadStore(f.t, m.sched);
    await s.loadThreads();
    await s.openThread('th');
    expect(s.turnRunning()).toBe(true);
    expect(m.timers).toHaveLength(1); // the poll
    up = false;
    stop();
    const st = s.getSnapshot();
    expect(st.threads.map((t) => t.running)).toEqual([false]);
    expect(st.views['th'].turns[0].turn.status).toBe('failed');
    expect(s.turnRunning()).toBe(false);
    expect(m.timers).toHaveLength(0);
    await s.loadThreads();
    expect(s.getSnapshot().error).toBeUndefined();
  });

  test('openThread failures go to failed, not to error; success clears the entry', async () => {
    let fail = true;
    const f = fakeTransport({
      readThread: async (id) => {
        if (fail) throw new ClientError('not_found');
        return { thread: { id }, turns: null };
      },
    });
    const s = new ThreadStore(f.t, manualScheduler().sched);
    await s.openThread('x');
    expect(s.getSnapshot().failed).toEqual({ x: 'not_found' });
    expect(s.getSnapshot().error).toBeUndefined();
    fail = false;
    await s.openThread('x');
    expect(s.getSnapshot().failed).toEqual({});
    expect(s.getSnapshot().views['x'].turns).toEqual([]);
  });

  test('the poll runs every 4 s while a thread or agent runs and stops by itself', async () => {
    let running = true;
    const f = fakeTransport({ listThreads: async () => [{ id: 'a', running }] });
    const m = manualScheduler();
    const s = new ThreadStore(f.t, m.sched);
    await s.loadThreads();
    expect(m.timers.map((t) => t.ms)).toEqual([POLL_MS]);
    await s.loadThreads(); // a second load re-arms: still one timer
    expect(m.timers).toHaveLength(1);
    m.runTimers();
    await settle();
    expect(f.calls.filter((c) => c === 'listThreads')).toHaveLength(3);
    expect(m.timers).toHaveLength(1);
    running = false;
    m.runTimers();
    await settle();
    expect(m.timers).toHaveLength(0); // nothing runs any more: no further timer
  });

  test('the poll also reloads each sub-agent list, and opens running agents without a running view', async () => {
    const f = fakeTransport({
      listThreads: async () => [{ id: 'lead' }],
      listAgents: async () => [{ id: 'ag', parent_id: 'lead', running: true }],
    });
    const m = manualScheduler();
    const s = new ThreadStore(f.t, m.sched);
    await s.loadAgents('lead');
    await settle();
    expect(f.calls).toContain('readThread');
    expect(m.timers).toHaveLength(1);
    f.calls.length = 0;
    m.runTimers();
    await settle();
    expect(f.calls).toEqual(expect.arrayContaining(['listThreads', 'listAgents']));
  });

  test('dispose stops subscriptions, the poll, the pending flush and the listeners', async () => {
    const f = fakeTransport({ listThreads: async () => [{ id: 'th', running: true }] });
    const m = manualScheduler();
    const s = new ThreadStore(f.t, m.sched);
    let rounds = 0;
    s.subscribe(() => rounds++);
    await s.loadThreads();
    await s.openThread('th');
    await s.send('th', { text: 'x' });
    f.handlers.get('turn1')!(ev(1, 'item.started'));
    rounds = 0;
    s.dispose();
    expect(f.stopped).toEqual(['turn1']);
    expect(m.timers).toHaveLength(0);
    expect(m.frames).toHaveLength(0);
    f.handlers.get('turn1')!(ev(2, 'item.started'));
    expect(m.frames).toHaveLength(0);
    expect(rounds).toBe(0);
  });

  test('deleting a project clears it from its threads; moving a thread updates list and view', async () => {
    const f = fakeTransport({ listThreads: async () => [{ id: 'a', project_id: 'p' }, { id: 'b' }] });
    const s = new ThreadStore(f.t, manualScheduler().sched);
    await s.loadThreads();
    await s.openThread('b');
    await s.moveThread('b', 'p');
    expect(s.getSnapshot().views['b'].thread.project_id).toBe('p');
    await s.deleteProject('p');
    expect(s.getSnapshot().threads).toEqual([{ id: 'a' }, { id: 'b' }]);
  });

  const runningDetail: ThreadDetail = { thread: { id: 'th', title: 'T' }, turns: [{ turn: { id: 'turn1', status: 'running' }, items: [], last_seq: 3 }] };
  test.each<[string, () => Promise<ThreadDetail>, string, number]>([
    ['the server forgot the thread (restarted)', () => Promise.reject(new ClientError('not_found')), 'failed', 0],
    [
      'the turn completed meanwhile',
      async () => ({ thread: { id: 'th', title: 'T' }, turns: [{ turn: { id: 'turn1', status: 'completed' }, items: [{ id: 'u', type: 'user_message', text: 'hi' }], last_seq: 9 }] }),
      'completed',
      1,
    ],
    ['the server still calls it running but cannot stream it', async () => runningDetail, 'failed', 0],
  ])("a stream lost for good before the turn's end: %s -> re-read thread and list, live state ended", async (_n, reread, status, items) => {
    let reads = 0;
    const f = fakeTransport({ readThread: () => (reads++ === 0 ? Promise.resolve(runningDetail) : reread()), listThreads: async () => [] });
    const m = manualScheduler();
    const s = new ThreadStore(f.t, m.sched);
    await s.openThread('th');
    expect(s.following('turn1')).toBe(true);
    f.calls.length = 0;
    f.ends.get('turn1')!('not_found');
    await settle();
    expect(f.calls).toEqual(expect.arrayContaining(['readThread', 'listThreads']));
    const view = s.getSnapshot().views['th'];
    expect(view.turns.map((e) => e.turn.status)).toEqual([status]);
    expect(view.turns[0].items).toHaveLength(items);
    expect(s.following('turn1')).toBe(false);
    expect(f.calls.filter((c) => c.startsWith('subscribe'))).toEqual([]); // not followed again
    expect(s.getSnapshot().threads).toEqual([]);
  });

  test("thread_busy on send opens the thread and follows the other client's running turn", async () => {
    let reads = 0;
    const f = fakeTransport({
      readThread: async () => (reads++ === 0 ? { thread: { id: 'th' }, turns: [] } : { thread: { id: 'th' }, turns: [{ turn: { id: 'other', status: 'running' }, items: [], last_seq: 4 }] }),
      startTurn: () => Promise.reject(new ClientError('thread_busy')),
    });
    const s = new ThreadStore(f.t, manualScheduler().sched);
    await s.openThread('th');
    expect(await s.send('th', { text: 'mine' })).toEqual({ threadId: 'th', ok: false });
    await settle();
    expect(s.getSnapshot().error).toBe('thread_busy');
    expect(s.getSnapshot().views['th'].turns.map((e) => [e.turn.id, e.turn.status])).toEqual([['other', 'running']]);
    expect(f.calls).toContain('subscribe other 4');
  });

  test('start uses the first answers asked for before the store existed, once; another thread asks anew', async () => {
    const f = fakeTransport({ listThreads: async () => [{ id: 'late' }] });
    const first = {
      threadId: 'th',
      threads: Promise.resolve([{ id: 'early' }]),
      projects: Promise.resolve([{ id: 'p', name: 'P' }]),
      thread: Promise.resolve<ThreadDetail>({ thread: { id: 'th', title: 'T' }, turns: [{ turn: { id: 'turn1', status: 'running' }, items: [], last_seq: 2 }] }),
      agents: Promise.reject(new ClientError('network')),
    };
    first.agents.catch(() => {});
    const s = new ThreadStore(f.t, manualScheduler().sched, first);
    await s.start('th');
    expect(f.calls.filter((c) => !c.startsWith('subscribe'))).toEqual([]);
    const st = s.getSnapshot();
    expect(st.threads).toEqual([{ id: 'early' }]);
    expect(st.projects).toEqual([{ id: 'p', name: 'P' }]);
    expect(st.views['th'].thread.title).toBe('T');
    expect(st.error).toBe('network'); // an early failure lands as any failure does
    expect(f.calls).toContain('subscribe turn1 2');
    // Used once: a second start asks the server.
    await s.start('th');
    expect(f.calls).toEqual(expect.arrayContaining(['listThreads', 'readThread', 'listAgents']));
    const other = fakeTransport();
    const s2 = new ThreadStore(other.t, manualScheduler().sched, first);
    await s2.start('elsewhere');
    expect(other.calls).toEqual(expect.arrayContaining(['listThreads', 'readThread', 'listAgents']));
  });
});

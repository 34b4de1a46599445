// @vitest-environment node
import { describe, expect, test, vi } from 'vitest';
import { FrameParser, readFrames } from './frameReader';
import { HttpTransport } from './httpTransport';
import type { TurnEvent } from './records';

type Call = { url: string; init: RequestInit };

/** A fetch that answers from a list of responders, recording each call. */
function fakeFetch(...answers: ((c: Call) => Response | Promise<Response>)[]) {
  const calls: Call[] = [];
  const fn = (async (url: string, init: RequestInit) => {
    const c = { url, init };
    calls.push(c);
    const a = answers[Math.min(calls.length - 1, answers.length - 1)];
    return a(c);
  }) as unknown as typeof fetch;
  return { fn, calls };
}

const json = (status: number, body: unknown) => new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });

function stream(chunks: string[], end = true): ReadableStream<Uint8Array> {
  const bytes = new TextEncoder();
  return new ReadableStream({
    start(c) {
      for (const ch of chunks) c.enqueue(bytes.encode(ch));
      if (end) c.close();
    },
  });
}

const code = (p: Promise<unknown>) =>
  p.then(
    () => 'resolved',
    (e: { code?: string }) => e.code ?? String(e),
  );

describe('HttpTransport requests', () => {
  test('a 401 without a token provider is not retried and fails unauthorized', async () => {
    const f = fakeFetch(() => json(401, { error: { code: 'unauthorized' } }));
    const t = new HttpTransport({ baseUrl: 'http://h/', fetch: f.fn });
    expect(await code(t.listThreads())).toBe('unauthorized');
    expect(f.calls.map((c) => c.url)).toEqual(['http://h/v1/threads']);
  });

  test('a 401 with a token provider is retried once with retry true', async () => {
    const retries: boolean[] = [];
    const f = fakeFetch(
      () => json(401, {}),
      () => json(200, { threads: [{ id: 'a' }] }),
    );
    const t = new HttpTransport({
      baseUrl: 'http://h',
      fetch: f.fn,
      getToken: (retry) => (retries.push(retry), retry ? 'new' : 'old'),
    });
    expect(await t.listThreads()).toEqual([{ id: 'a' }]);
    expect(retries).toEqual([false, true]);
    expect(f.calls.map((c) => (c.init.headers as Record<string, string>).Authorization)).toEqual(['Bearer old', 'Bearer new']);
  });

  test('two 401s end after two attempts', async () => {
    const f = fakeFetch(() => json(401, {}));
    const t = new HttpTransport({ baseUrl: 'http://h', fetch: f.fn, getToken: () => 'x' });
    expect(await code(t.listProjects())).toBe('unauthorized');
    expect(f.calls).toHaveLength(2);
  });

  test.each<[string, () => Response | Promise<Response>, string]>([
    ["the body's code", () => json(409, { error: { code: 'thread_busy', message: 'busy' } }), 'thread_busy'],
    ['internal without a code', () => json(500, { error: {} }), 'internal'],
    ['internal for a body that is not JSON', () => new Response('404 page not found', { status: 404 }), 'internal'],
    ['network when fetch throws', () => Promise.reject(new TypeError('failed')), 'network'],
  ])('a failure gives %s', async (_, answer, want) => {
    const t = new HttpTransport({ baseUrl: 'http://h', fetch: fakeFetch(answer).fn });
    expect(await code(t.startTurn('th', { text: 'hi' }))).toBe(want);
  });

  test('paths are percent-encoded, JSON bodies typed, 204 gives nothing, undefined query values left out', async () => {
    const f = fakeFetch(
      () => new Response(null, { status: 204 }),
      () => json(200, { files: [] }),
      () => json(200, {}),
    );
    const t = new HttpTransport({ baseUrl: 'http://h', fetch: f.fn });
    expect(await t.renameThread('a/b c', 'T')).toBeUndefined();
    await t.memory.list({ scope: 'project', projectId: 'p 1' });
    await t.gitDiff!('th', { mode: 'turn', to: '' });
    expect(f.calls[0].url).toBe('http://h/v1/threads/a%2Fb%20c');
    expect(f.calls[0].init).toMatchObject({ method: 'PATCH', body: '{"title":"T"}', headers: { 'Content-Type': 'application/json' } });
    expect(f.calls[1].url).toBe('http://h/v1/memory/files?scope=project&project_id=p%201');
    expect(f.calls[2].url).toBe('http://h/v1/threads/th/git/diff?mode=turn');
  });

  test('the terminal address is resolved against the base and switched to a socket scheme', async () => {
    const f = fakeFetch(() => json(200, { url: '/v1/terminal/tk?x=1' }));
    const t = new HttpTransport({ baseUrl: 'https://h:8443', fetch: f.fn });
    expect(await t.openTerminal!('th', { cols: 80, rows: 24 })).toBe('wss://h:8443/v1/terminal/tk?x=1&cols=80&rows=24');
  });
});

describe('frame reader', () => {
  test('reassembles frames split across chunks and joins multi-line data', async () => {
    const body = stream([': ping\n\nid: 1\nevent: item.delta\nda', 'ta: {"a":\r\n', 'data:  1}\r\n\r\nevent: x\n\ndata: é', '\n\n', 'data: tail-without-blank-line\n']);
    const out: string[] = [];
    for await (const d of readFrames(body)) out.push(d);
    expect(out).toEqual(['{"a":\n1}', 'é']);
  });

  test('a multi-byte character split between chunks decodes whole', () => {
    const bytes = new TextEncoder().encode('data: 中\n\n');
    const decoder = new TextDecoder();
    const p = new FrameParser();
    const got = [...p.push(decoder.decode(bytes.slice(0, 7), { stream: true })), ...p.push(decoder.decode(bytes.slice(7), { stream: true }))];
    expect(got).toEqual(['中']);
  });
});

describe('event stream', () => {
  const frame = (seq: number, type = 'item.delta') => `data: ${JSON.stringify({ seq, turn_id: 't', type })}\n\n`;

  /** Runs a subscription until it stops by itself; returns the waits and the urls. */
  async function run(answers: ((c: Call) => Response | Promise<Response>)[], since = 0) {
    const waits: number[] = [];
    const f = fakeFetch(...answers);
    let stopped!: () => void;
    const done = new Promise<void>((r) => (stopped = r));
    const t = new HttpTransport({
      baseUrl: 'http://h',
      fetch: f.fn,
      sleep: (ms) => {
        waits.push(ms);
        if (waits.length < 20) return Promise.resolve();
        stopped();
        return new Promise<void>(() => {}); // parks the loop for good
      },
    });
    const got: TurnEvent[] = [];
    t.subscribe('t', since, (e) => {
      got.push(e);
      if (e.type === 'turn.completed') stopped();
    });
    // A 404 or 401 ends the loop without an event: give it a moment to get there.
    await Promise.race([done, new Promise((r) => setTimeout(r, 200))]);
    return { waits, urls: f.calls.map((c) => c.url), got, calls: f.calls };
  }

  test('waits 500, 1000, 2000 after three failures; an event resets the next wait to 500', async () => {
    const fail = () => Promise.reject(new TypeError('refused'));
    const r = await run([fail, () => json(503, {}), fail, () => new Response(stream([frame(3), frame(4)])), () => new Response(stream([frame(5, 'turn.completed')]))], 2);
    expect(r.waits).toEqual([500, 1000, 2000, 500]);
    expect(r.urls).toEqual([
      'http://h/v1/turns/t/events?since=2',
      'http://h/v1/turns/t/events?since=2',
      'http://h/v1/turns/t/events?since=2',
      'http://h/v1/turns/t/events?since=2',
      'http://h/v1/turns/t/events?since=4',
    ]);
    expect(r.got.map((e) => e.seq)).toEqual([3, 4, 5]);
    expect((r.calls[0].init.headers as Record<string, string>).Accept).toBe('text/event-stream');
  });

  test('the waits double up to 8000 and stay there', async () => {
    const r = await run([() => Promise.reject(new TypeError('refused'))]);
    expect(r.waits.slice(0, 7)).toEqual([500, 1000, 2000, 4000, 8000, 8000, 8000]);
  });

  test.each([404, 401])('a %i ends the stream without calling the handler', async (status) => {
    const r = await run([() => json(status, {})]);
    expect(r.got).toEqual([]);
    expect(r.waits).toEqual([]);
    expect(r.urls).toHaveLength(1);
  });

  test.each([
    [404, 'not_found'],
    [401, 'unauthorized'],
  ])('a %i tells the caller once that the stream ended for good (%s)', async (status, code) => {
    const t = new HttpTransport({
      baseUrl: 'http://h',
      fetch: fakeFetch(
        () => new Response(stream([frame(1)])),
        () => json(status, {}),
      ).fn,
      sleep: () => Promise.resolve(),
    });
    const got: number[] = [];
    const ended: string[] = [];
    t.subscribe(
      't',
      0,
      (e) => got.push(e.seq),
      (c) => ended.push(c),
    );
    await new Promise((r) => setTimeout(r, 50));
    expect(got).toEqual([1]);
    expect(ended).toEqual([code]);
  });

  test('a stream that completes or is aborted by its caller reports no end', async () => {
    const ended: string[] = [];
    const done = new HttpTransport({ baseUrl: 'http://h', fetch: fakeFetch(() => new Response(stream([frame(1, 'turn.completed')]))).fn });
    done.subscribe(
      't',
      0,
      () => {},
      (c) => ended.push(c),
    );
    let answer!: (r: Response) => void;
    const held = new HttpTransport({ baseUrl: 'http://h', fetch: fakeFetch(() => new Promise<Response>((r) => (answer = r))).fn });
    const stop = held.subscribe(
      't',
      0,
      () => {},
      (c) => ended.push(c),
    );
    await new Promise((r) => setTimeout(r, 20));
    stop();
    answer(json(404, {}));
    await new Promise((r) => setTimeout(r, 20));
    expect(ended).toEqual([]);
  });

  test('aborting ends the loop without calling the handler again', async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const body = new ReadableStream<Uint8Array>({
      async start(c) {
        c.enqueue(new TextEncoder().encode(frame(1)));
        await gate;
        c.enqueue(new TextEncoder().encode(frame(2)));
        c.close();
      },
    });
    const t = new HttpTransport({ baseUrl: 'http://h', fetch: fakeFetch(() => new Response(body)).fn });
    const got: number[] = [];
    const stop = t.subscribe('t', 0, (e) => got.push(e.seq));
    await new Promise((r) => setTimeout(r, 20));
    stop();
    release();
    await new Promise((r) => setTimeout(r, 20));
    expect(got).toEqual([1]);
  });
});

describe('event stream on the real clock', () => {
  test('reconnects only after each back-off wait has passed (fake timers)', async () => {
    vi.useFakeTimers();
    try {
      const f = fakeFetch(() => Promise.reject(new TypeError('refused')));
      const t = new HttpTransport({ baseUrl: 'http://h', fetch: f.fn });
      const stop = t.subscribe('t', 0, () => {});
      await vi.advanceTimersByTimeAsync(0);
      const seen: number[] = [];
      for (const step of [499, 1, 999, 1, 1999, 1]) {
        await vi.advanceTimersByTimeAsync(step);
        seen.push(f.calls.length);
      }
      expect(seen).toEqual([1, 2, 2, 3, 3, 4]);
      stop();
      await vi.advanceTimersByTimeAsync(60_000);
      expect(f.calls).toHaveLength(4);
    } finally {
      vi.useRealTimers();
    }
  });
});

// @vitest-environment node
import { describe, expect, test, vi } from 'vitest';
import { ClientError } from './clientError';
import { MAX_LINE_BYTES, RpcTransport, type LineChannel } from './rpcTransport';
import type { TurnEvent } from './records';

/** A channel that records sent lines and lets the test push lines in. */
function channel(sendImpl?: (line: string) => void | Promise<unknown>) {
  const sent: { id: number; method: string; params: Record<string, unknown> }[] = [];
  let incoming: (line: string) => void = () => {};
  let closed: () => void = () => {};
  const ch: LineChannel = {
    send(line) {
      sent.push(JSON.parse(line));
      return sendImpl?.(line);
    },
    listen(h) {
      incoming = h;
    },
    onClosed(h) {
      closed = h;
    },
  };
  return { ch, sent, push: (m: unknown) => incoming(typeof m === 'string' ? m : JSON.stringify(m)), close: () => closed() };
}

const code = (p: Promise<unknown>) =>
  p.then(
    () => 'resolved',
    (e: ClientError) => e.code,
  );

describe('RpcTransport', () => {
  test('ids grow by one per request, also past a failed send, and replies match by id', async () => {
    let fail = true;
    const c = channel(() => (fail ? Promise.reject(new Error('down')) : undefined));
    const t = new RpcTransport(c.ch);
    const first = t.call('thread/list');
    expect(await code(first)).toBe('network');
    fail = false;
    const a = t.call('a');
    const b = t.call('b', { x: 1, skip: undefined });
    expect(c.sent.map((s) => s.id)).toEqual([1, 2, 3]);
    expect(c.sent[0].params).toEqual({});
    expect(c.sent[2].params).toEqual({ x: 1 });
    c.push({ id: 3, result: 'B' });
    c.push({ id: 3, result: 'again' }); // no longer pending: ignored
    c.push({ id: null, error: { code: 'invalid_request' } });
    c.push('not json');
    c.push({ id: 2, result: 'A' });
    expect(await Promise.all([a, b])).toEqual(['A', 'B']);
  });

  test.each([
    ['a code', { code: 'thread_busy' }, 'thread_busy'],
    ['an empty error object', {}, 'internal'],
    ['an empty code', { code: '' }, 'internal'],
  ])('an error reply with %s rejects with its code', async (_, error, want) => {
    const c = channel();
    const t = new RpcTransport(c.ch);
    const p = t.call('turn/start');
    c.push({ id: 1, error });
    expect(await code(p)).toBe(want);
  });

  test('requests left without reply fail with network when the server goes away', async () => {
    const c = channel();
    const t = new RpcTransport(c.ch);
    const a = t.call('thread/read', { id: 'x' });
    const s = t.call('turn/subscribe', { turn_id: 't' });
    c.close();
    expect([await code(a), await code(s)]).toEqual(['network', 'network']);
  });

  test('a reply that never comes fails with network after the time limit, except turn/subscribe', async () => {
    vi.useFakeTimers();
    try {
      const c = channel();
      const t = new RpcTransport(c.ch, { timeoutMs: 120_000 });
      const a = code(t.call('thread/list'));
      let subscribed = 'pending';
      void code(t.call('turn/subscribe', { turn_id: 't' })).then((r) => (subscribed = r));
      await vi.advanceTimersByTimeAsync(119_999);
      c.push({ id: 99, result: {} });
      await vi.advanceTimersByTimeAsync(1);
      expect(await a).toBe('network');
      await vi.advanceTimersByTimeAsync(1_000_000);
      expect(subscribed).toBe('pending');
      c.push({ id: 2, result: {} });
      await vi.advanceTimersByTimeAsync(0);
      expect(subscribed).toBe('resolved');
    } finally {
      vi.useRealTimers();
    }
  });

  test("subscribe delivers a turn's events until turn.completed, then drops the handler set", () => {
    const c = channel();
    const t = new RpcTransport(c.ch);
    const got: TurnEvent[] = [];
    t.subscribe('t1', 3, (e) => got.push(e));
    expect(c.sent[0]).toMatchObject({ method: 'turn/subscribe', params: { turn_id: 't1', since: 3 } });
    const ev = (seq: number, type: string, turn_id = 't1') => ({ method: 'event', params: { seq, turn_id, type } });
    c.push(ev(4, 'item.started'));
    c.push(ev(1, 'item.started', 'other'));
    c.push(ev(5, 'turn.completed'));
    expect(t.followedTurns).toBe(0);
    c.push(ev(6, 'item.started'));
    expect(got.map((e) => e.seq)).toEqual([4, 5]);
  });

  test('a failed turn/subscribe removes the handler; the returned remover sends nothing', async () => {
    const c = channel();
    const t = new RpcTransport(c.ch);
    t.subscribe('t1', 0, () => {});
    const stop = t.subscribe('t2', 0, () => {});
    expect(t.followedTurns).toBe(2);
    c.push({ id: 1, error: { code: 'not_found' } });
    await Promise.resolve();
    await Promise.resolve();
    expect(t.followedTurns).toBe(1);
    stop();
    expect(t.followedTurns).toBe(0);
    expect(c.sent).toHaveLength(2);
  });

  test('a request whose line is over the server limit fails with too_large and is not sent', async () => {
    const sent: string[] = [];
    const t = new RpcTransport({ send: (l) => void sent.push(l), listen: () => {} });
    const overhead = JSON.stringify({ id: 1, method: 'fs/write', params: { text: '' } }).length + 1;
    const cases: [string, string][] = [
      ['x'.repeat(MAX_LINE_BYTES - overhead), 'sent'],
      ['x'.repeat(MAX_LINE_BYTES - overhead + 1), 'too_large'],
      // Three bytes of UTF-8 each: over the limit in bytes, not in units.
      ['\u4e2d'.repeat(Math.ceil(MAX_LINE_BYTES / 3)), 'too_large'],
    ];
    for (const [text, want] of cases) {
      sent.length = 0;
      const p = t.call('fs/write', { text });
      if (want === 'sent') {
        expect(sent).toHaveLength(1);
        continue;
      }
      await expect(p).rejects.toMatchObject({ code: want });
      expect(sent).toHaveLength(0);
    }
  });

  test('a refused turn/subscribe, or the server going away mid-turn, tells the caller once; a finished or left stream does not', async () => {
    const c = channel();
    const t = new RpcTransport(c.ch);
    const ended: string[] = [];
    t.subscribe(
      'refused',
      0,
      () => {},
      (code) => ended.push(`refused ${code}`),
    );
    t.subscribe(
      'live',
      0,
      () => {},
      (code) => ended.push(`live ${code}`),
    );
    t.subscribe(
      'done',
      0,
      () => {},
      (code) => ended.push(`done ${code}`),
    );
    const left = t.subscribe(
      'left',
      0,
      () => {},
      (code) => ended.push(`left ${code}`),
    );
    c.push({ id: 1, error: { code: 'not_found' } });
    for (const id of [2, 3, 4]) c.push({ id, result: {} });
    c.push({ method: 'event', params: { seq: 1, turn_id: 'done', type: 'turn.completed' } });
    left();
    await Promise.resolve();
    await Promise.resolve();
    expect(ended).toEqual(['refused not_found']);
    c.close();
    await Promise.resolve();
    expect(ended).toEqual(['refused not_found', 'live network']);
    expect(t.followedTurns).toBe(0);
  });

  test('fs/read decodes base64 into bytes', async () => {
    const c = channel();
    const t = new RpcTransport(c.ch);
    const p = t.readFile('th', 'a.bin');
    c.push({ id: 1, result: { data: btoa('\u0000\u00ffok') } });
    const bytes = new Uint8Array(await (await p).arrayBuffer());
    expect([...bytes]).toEqual([0, 255, 111, 107]);
  });
});

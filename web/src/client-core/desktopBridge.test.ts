// @vitest-environment node
import { expect, test } from 'vitest';
import { desktopChannel, type DesktopBridge } from './desktopBridge';
import { RpcTransport } from './rpcTransport';

function bridge(invoke: DesktopBridge['invoke']) {
  const listeners = new Map<string, (p: unknown) => void>();
  const b: DesktopBridge = { invoke, listen: (e, h) => (listeners.set(e, h), () => listeners.delete(e)) };
  return { b, emit: (e: string, p?: unknown) => listeners.get(e)?.(p) };
}

const code = (p: Promise<unknown>) =>
  p.then(
    () => 'resolved',
    (e: { code?: string }) => e.code,
  );

test('lines travel through agent_send and come back as agent events', async () => {
  const sent: unknown[] = [];
  const d = bridge(async (cmd, args) => void sent.push([cmd, args]));
  const t = new RpcTransport(desktopChannel(d.b));
  const p = t.call('thread/list');
  expect(sent).toEqual([['agent_send', { line: '{"id":1,"method":"thread/list","params":{}}' }]]);
  d.emit('agent', '{"id":1,"result":{"threads":[]}}');
  expect(await p).toEqual({ threads: [] });
});

// Requests waiting fail with network; once the server is gone, every later
// request fails at once with agent_stopped (the server is not started again).
test.each([
  ["the server's output ends", (d: ReturnType<typeof bridge>) => d.emit('agent-ended'), 'agent_stopped'],
  ['a send is refused with agent is not running', () => undefined, 'network'],
])('requests waiting for a reply fail with network when %s', async (_, gone, refusedCode) => {
  let up = true;
  let sends = 0;
  const d = bridge(async () => {
    sends++;
    if (!up) throw 'agent is not running';
  });
  const t = new RpcTransport(desktopChannel(d.b));
  const stopped: string[] = [];
  t.onStopped(() => stopped.push('early'));
  const waiting = t.call('thread/read', { id: 'x' });
  up = false;
  gone(d);
  const refused = t.call('thread/list');
  expect([await code(waiting), await code(refused)]).toEqual(['network', refusedCode]);
  const before = sends;
  expect(await code(t.call('thread/list'))).toBe('agent_stopped');
  expect(sends).toBe(before); // not sent
  t.onStopped(() => stopped.push('late'));
  expect(stopped).toEqual(['early', 'late']);
});

import { afterEach, describe, expect, test } from 'vitest';
import { ClientError } from '../../src/client-core/clientError';
import { viewFromDetail } from '../../src/client-core/records';
import { RpcTransport } from '../../src/client-core/rpcTransport';
import { ThreadStore } from '../../src/client-core/threadStore';
import { childChannel, haveVusk, startVusk, until, vuskBin, type Vusk } from './vusk';

let server: Vusk | undefined;
afterEach(async () => {
  await server?.stop();
  server = undefined;
});

describe.skipIf(!haveVusk)(`RpcTransport against ${vuskBin}`, () => {
  test("a whole replay turn leaves the store's view equal to thread/read", async () => {
    server = startVusk([]);
    const transport = new RpcTransport(childChannel(server.child));
    const store = new ThreadStore(transport);
    const seqs: number[] = [];
    const subscribe = transport.subscribe.bind(transport);
    transport.subscribe = (turnId, since, h) => subscribe(turnId, since, (e) => (seqs.push(e.seq), h(e)));

    const sent = await store.send(undefined, { text: 'hello' });
    expect(sent.ok).toBe(true);
    const id = sent.threadId!;
    const done = await until(store, (s) => s.views[id]?.turns[0]?.turn.status === 'completed');
    const entry = done.views[id].turns[0];
    expect(entry.items.map((i) => i.type)).toEqual(expect.arrayContaining(['user_message', 'reasoning', 'agent_message', 'command']));
    expect(entry.items.every((i) => i.status !== 'in_progress')).toBe(true);
    expect(seqs).toEqual(seqs.map((_, i) => i + 1)); // every event once, in order
    expect(entry.lastSeq).toBe(seqs.length);

    await store.syncThread(id);
    const read = viewFromDetail(await transport.readThread(id));
    expect(store.getSnapshot().views[id].turns).toEqual(read.turns);
    expect(store.getSnapshot().views[id].thread.id).toBe(read.thread.id);
    expect(store.getSnapshot().threads.map((t) => t.id)).toContain(id);
    store.dispose();
  });

  test('requests made once the server child has ended fail at once with agent_stopped', async () => {
    server = startVusk([]);
    const transport = new RpcTransport(childChannel(server.child));
    expect(await transport.listThreads()).toEqual([]);
    server.child.kill('SIGKILL');
    await server.exited;
    const code = await transport.listThreads().then(
      () => 'resolved',
      (e: ClientError) => e.code,
    );
    expect(code).toBe('agent_stopped');
  });
});

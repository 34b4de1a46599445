import { request as httpRequest, createServer, type Server } from 'node:http';
import type { Socket } from 'node:net';
import { afterEach, describe, expect, test } from 'vitest';
import { HttpTransport } from '../../src/client-core/httpTransport';
import { viewFromDetail } from '../../src/client-core/records';
import { ThreadStore } from '../../src/client-core/threadStore';
import { freePort, haveVusk, sleep, startVusk, until, vuskBin, type Vusk } from './vusk';

let server: Vusk | undefined;
let proxy: Server | undefined;
afterEach(async () => {
  proxy?.closeAllConnections();
  await new Promise((r) => (proxy ? proxy.close(r) : r(undefined)));
  proxy = undefined;
  await server?.stop();
  server = undefined;
});

/** Starts `vusk app-server --listen`; `why` tells what went wrong when it does not come up. */
async function startHttp(): Promise<{ base: string; why?: string }> {
  const port = await freePort();
  server = startVusk(['--listen', `127.0.0.1:${port}`]);
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 200; i++) {
    if (server.child.exitCode !== null) return { base, why: server.stderr().trim() };
    try {
      const r = await fetch(`${base}/healthz`);
      if (r.ok) return { base };
    } catch {
      // not listening yet
    }
    await sleep(50);
  }
  return { base, why: 'no answer on /healthz' };
}

/**
 * A loopback proxy in front of the server. Once `cutNow` says so, the event
 * stream it relays is cut in the middle of its next chunk. Each stream
 * request is noted with the last sequence number the client had seen.
 */
async function startProxy(target: string, cutNow: () => boolean, lastSeen: () => number) {
  const port = await freePort();
  const t = new URL(target);
  let cuts = 0;
  const streams: { url: string; seen: number }[] = [];
  proxy = createServer((req, res) => {
    const isStream = /\/events/.test(req.url ?? '');
    if (isStream) streams.push({ url: req.url!, seen: lastSeen() });
    const up = httpRequest({ host: t.hostname, port: t.port, path: req.url, method: req.method, headers: req.headers }, (r) => {
      res.writeHead(r.statusCode ?? 502, r.headers);
      if (!isStream || cuts > 0) {
        r.pipe(res);
        return;
      }
      r.on('data', (chunk: Buffer) => {
        if (cuts > 0) return;
        if (cutNow()) {
          cuts++;
          res.write(chunk.subarray(0, Math.max(1, Math.floor(chunk.length / 2))));
          (res.socket as Socket).destroy();
          r.destroy();
          return;
        }
        res.write(chunk);
      });
      r.on('end', () => res.end());
    });
    up.on('error', () => res.destroy());
    req.pipe(up);
  });
  await new Promise<void>((r) => proxy!.listen(port, '127.0.0.1', r));
  return { base: `http://127.0.0.1:${port}`, cuts: () => cuts, streams };
}

/** A store over HTTP that records every sequence number its handlers see. */
function recordingStore(base: string, seqs: number[] = []) {
  const transport = new HttpTransport({ baseUrl: base + '/' });
  const subscribe = transport.subscribe.bind(transport);
  transport.subscribe = (turnId, since, h) => subscribe(turnId, since, (e) => (seqs.push(e.seq), h(e)));
  return { transport, store: new ThreadStore(transport), seqs };
}

async function wholeTurn(base: string, seqs: number[] = []) {
  const { transport, store } = recordingStore(base, seqs);
  const sent = await store.send(undefined, { text: 'hello' });
  expect(sent.ok).toBe(true);
  const id = sent.threadId!;
  const done = await until(store, (s) => s.views[id]?.turns[0]?.turn.status === 'completed');
  expect(done.views[id].turns[0].items.map((i) => i.type)).toEqual(expect.arrayContaining(['user_message', 'reasoning', 'agent_message', 'command']));
  expect(seqs).toEqual(seqs.map((_, i) => i + 1)); // no gap, no duplicate
  await store.syncThread(id);
  const read = viewFromDetail(await transport.readThread(id));
  expect(store.getSnapshot().views[id].turns).toEqual(read.turns);
  expect(done.views[id].turns[0].lastSeq).toBe(read.turns[0].lastSeq);
  store.dispose();
  return seqs;
}

describe.skipIf(!haveVusk)(`HttpTransport against ${vuskBin} --listen`, () => {
  test('a whole replay turn, then one whose stream is cut mid-frame and resumes from the cursor', async () => {
    const http = await startHttp();
    expect(http.why, 'vusk app-server --listen did not come up').toBeUndefined();
    await wholeTurn(http.base);

    const seqs: number[] = [];
    const p = await startProxy(
      http.base,
      () => seqs.length >= 5,
      () => seqs[seqs.length - 1] ?? 0,
    );
    await wholeTurn(p.base, seqs);
    expect(p.cuts()).toBe(1);
    // The reconnect after the cut starts exactly after the last event the client saw.
    expect(p.streams.length).toBeGreaterThanOrEqual(2);
    for (const s of p.streams) expect(s.url).toMatch(new RegExp(`since=${s.seen}$`));
    expect(p.streams[1].seen).toBeGreaterThanOrEqual(5);
    expect(seqs.length).toBeGreaterThan(p.streams[1].seen);
  });
});

// Figures, not a test: folds 10,000 delta events of one turn through
// ThreadStore as the page would receive them (a flush per animation frame),
// and reports the gzip and brotli size of the built entry chunk.
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { brotliCompressSync, constants, gzipSync } from 'node:zlib';
import { ThreadStore, type StoreScheduler } from '../src/client-core/threadStore';
import type { Transport, EventHandler } from '../src/client-core/transport';
import type { TurnEvent } from '../src/client-core/records';

const EVENTS = 10_000;
const PER_FRAME = 40; // events arriving within one 16 ms frame of a fast stream

export async function run(distDir: string): Promise<string[]> {
  const out: string[] = [];
  let handler: EventHandler = () => {};
  const transport = {
    readThread: async (id: string) => ({
      thread: { id, title: 'bench' },
      turns: [{ turn: { id: 'turn', status: 'running' }, items: [], last_seq: 0 }],
    }),
    subscribe: (_t: string, _s: number, h: EventHandler) => ((handler = h), () => {}),
    listThreads: async () => [],
  } as unknown as Transport;
  const frames: (() => void)[] = [];
  const sched: StoreScheduler = {
    frame: (fn) => (frames.push(fn), () => {}),
    timer: () => () => {},
  };
  const store = new ThreadStore(transport, sched);
  await store.openThread('th');
  let rounds = 0;
  store.subscribe(() => rounds++);

  const items = 20;
  const events: TurnEvent[] = [];
  let seq = 0;
  for (let i = 0; i < items; i++) {
    events.push({ seq: ++seq, turn_id: 'turn', type: 'item.started', item: { id: `i${i}`, type: 'agent_message', status: 'in_progress' } });
  }
  while (seq < EVENTS) {
    events.push({ seq: ++seq, turn_id: 'turn', type: 'item.delta', item_id: `i${seq % items}`, field: seq % 3 ? 'text' : 'output', delta: 'token ' });
  }

  const t0 = performance.now();
  for (let i = 0; i < events.length; i++) {
    handler(events[i]);
    if ((i + 1) % PER_FRAME === 0) frames.splice(0).forEach((f) => f());
  }
  frames.splice(0).forEach((f) => f());
  const ms = performance.now() - t0;
  const view = store.getSnapshot().views['th'];
  if (view.turns[0].lastSeq !== EVENTS) throw new Error(`folded up to ${view.turns[0].lastSeq}, wanted ${EVENTS}`);
  out.push(`fold: ${EVENTS} events in ${ms.toFixed(1)} ms = ${Math.round(EVENTS / (ms / 1000))} events/s, ${rounds} listener rounds (${PER_FRAME} events per frame)`);
  store.dispose();

  const assets = join(distDir, 'assets');
  if (!existsSync(assets)) {
    out.push(`entry chunk: ${distDir} is not built (make web)`);
    return out;
  }
  const html = readFileSync(join(distDir, 'index.html'), 'utf8');
  const entry = /src="\.?\/?(assets\/[^"]+\.js)"/.exec(html)?.[1] ?? `assets/${readdirSync(assets).find((f) => f.endsWith('.js'))}`;
  const bytes = readFileSync(join(distDir, entry));
  const gz = gzipSync(bytes, { level: 9 }).length;
  const br = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  out.push(`entry chunk ${entry}: ${bytes.length} bytes, gzip ${gz} bytes, brotli ${br} bytes`);
  return out;
}

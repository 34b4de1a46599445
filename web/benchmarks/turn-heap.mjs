// What each finished turn of one chat keeps in the page's JavaScript heap,
// in Debian's headless chromium (the same React code as the desktop window)
// against the real `vusk` with the replay model on 127.0.0.1:8787 and the
// built page on 1420: after a few warm-up turns and again after the measured
// ones, garbage is collected and a heap snapshot taken; prints the heap in
// use per turn and the object kinds that grew most per turn.
// Prints figures; asserts nothing.
//
//   node benchmarks/turn-heap.mjs [turns]   (after `npm run build` and building vusk)
//   VUSK_BIN=<path>                         another vusk
//
// The ports 8787 and 1420 are shared: run it under `flock /tmp/pelmora-e2e.lock`.
import { spawn } from 'node:child_process';
import { createReadStream, existsSync, mkdtempSync, statSync } from 'node:fs';
import http from 'node:http';
import { loadavg, tmpdir } from 'node:os';
import { dirname, extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const dist = join(here, '..', 'dist');
const vusk = process.env.VUSK_BIN ?? join(here, '..', '..', 'build', 'server', 'vusk');
if (!existsSync(join(dist, 'index.html'))) throw new Error('web/dist is missing: run `npm run build` first');
if (!existsSync(vusk)) throw new Error(`vusk not found at ${vusk} (set VUSK_BIN)`);
const TURNS = Number(process.argv[2] ?? 40);
const WARM = 10;
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2', '.svg': 'image/svg+xml' };

const page = http.createServer((req, res) => {
  let file = normalize(join(dist, new URL(req.url ?? '/', 'http://x').pathname));
  if (!file.startsWith(dist) || !existsSync(file) || statSync(file).isDirectory()) file = join(dist, 'index.html');
  res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' });
  createReadStream(file).pipe(res);
});
await new Promise((ok) => page.listen(1420, '127.0.0.1', ok));
const home = mkdtempSync(join(tmpdir(), 'pm-turn-heap-'));
const env = { ...process.env, PELMORA_REPLAY: '1', HOME: home, XDG_CONFIG_HOME: join(home, '.config'), TMPDIR: home };
delete env.DEEPSEEK_API_KEY;
const server = spawn(vusk, ['app-server', '--listen', '127.0.0.1:8787'], { env, stdio: 'ignore' });
for (let i = 0; ; i++) {
  try {
    if ((await fetch('http://127.0.0.1:8787/healthz')).ok) break;
  } catch {
    if (i > 100) throw new Error('vusk did not start');
  }
  await new Promise((r) => setTimeout(r, 100));
}

const ctx = await chromium.launchPersistentContext(mkdtempSync(join(tmpdir(), 'pm-chromium-')), {
  executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  viewport: { width: 1280, height: 800 },
  locale: 'en-US',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const tab = ctx.pages()[0] ?? (await ctx.newPage());

/** Heap in use after two collections, and count and bytes per object kind. */
async function snapshot() {
  const cdp = await ctx.newCDPSession(tab);
  await cdp.send('HeapProfiler.enable');
  await cdp.send('HeapProfiler.collectGarbage');
  await cdp.send('HeapProfiler.collectGarbage');
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');
  // Live DOM nodes, detached ones included, and listeners.
  const dom = await cdp.send('Memory.getDOMCounters');
  const chunks = [];
  cdp.on('HeapProfiler.addHeapSnapshotChunk', (e) => chunks.push(e.chunk));
  await cdp.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false });
  await cdp.detach();
  const snap = JSON.parse(chunks.join(''));
  const fields = snap.snapshot.meta.node_fields;
  const types = snap.snapshot.meta.node_types[0];
  const [typeAt, nameAt, sizeAt] = ['type', 'name', 'self_size'].map((f) => fields.indexOf(f));
  const kinds = new Map();
  for (let i = 0; i < snap.nodes.length; i += fields.length) {
    const type = types[snap.nodes[i + typeAt]];
    const name = type.includes('string') ? '' : String(snap.strings[snap.nodes[i + nameAt]]).slice(0, 70);
    const k = kinds.get(`${type} ${name}`) ?? [0, 0];
    k[0]++;
    k[1] += snap.nodes[i + sizeAt];
    kinds.set(`${type} ${name}`, k);
  }
  return { usedSize, kinds, dom };
}

async function send(text) {
  const before = await tab.locator('[data-testid=turn]').count();
  await tab.locator('#pm-composer').fill(text);
  await tab.locator('#pm-composer').press('Enter');
  await tab.waitForFunction(
    (b) => {
      const t = document.querySelectorAll('[data-testid=turn]');
      return t.length > b && t[t.length - 1].dataset.status === 'completed';
    },
    before,
    { timeout: 60_000 },
  );
}

console.log(
  `turn-heap: load average ${loadavg()
    .map((l) => l.toFixed(2))
    .join(' ')}`,
);
await tab.goto('http://localhost:1420/');
await tab.getByText('What should we build?').waitFor();
for (let i = 1; i <= WARM; i++) await send(`Turn ${i} of the chat`);
const a = await snapshot();
for (let i = WARM + 1; i <= WARM + TURNS; i++) await send(`Turn ${i} of the chat`);
const b = await snapshot();
const elements = await tab.evaluate(() => document.getElementsByTagName('*').length);
console.log(
  `turns ${WARM} to ${WARM + TURNS}: JavaScript heap in use ${(a.usedSize / 1048576).toFixed(1)} -> ${(b.usedSize / 1048576).toFixed(1)} MiB, ${((b.usedSize - a.usedSize) / TURNS / 1024).toFixed(0)} KiB per turn; ${elements} elements`,
);
console.log(
  `turns ${WARM} to ${WARM + TURNS}: DOM nodes ${a.dom.nodes} -> ${b.dom.nodes} (${((b.dom.nodes - a.dom.nodes) / TURNS).toFixed(1)} per turn), documents ${a.dom.documents} -> ${b.dom.documents}, event listeners ${a.dom.jsEventListeners} -> ${b.dom.jsEventListeners} (${((b.dom.jsEventListeners - a.dom.jsEventListeners) / TURNS).toFixed(1)} per turn)`,
);
const grown = [...b.kinds].map(([k, [n, s]]) => [k, (n - (a.kinds.get(k)?.[0] ?? 0)) / TURNS, (s - (a.kinds.get(k)?.[1] ?? 0)) / TURNS]);
grown.sort((x, y) => y[2] - x[2]);
console.log('kept per turn, by kind (bytes, objects; heap snapshot, engine objects included):');
for (const [k, n, s] of grown.slice(0, 25)) console.log(`  ${s.toFixed(0).padStart(7)} B ${n.toFixed(1).padStart(7)}  ${k}`);
console.log(
  `load average ${loadavg()
    .map((l) => l.toFixed(2))
    .join(' ')}`,
);
await ctx.close();
server.kill('SIGTERM');
page.close();

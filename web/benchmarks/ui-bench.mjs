// Page benchmarks in Debian's headless chromium against a scripted API on
// loopback (no outside service): first load of the built page (bytes over
// the wire with brotli, time to the first rendered conversation and to a
// usable composer, when the application chunk and the first API calls were
// asked for), a thread
// of 200 finished turns opened and scrolled (long tasks over 50 ms), and
// 1,000 streamed deltas per second (frames per second while they render),
// a changes tab of 20,000 diff lines (opening, switching layout, collapsing,
// scrolling), typing in a 1 MiB file in the files tab, a folder of 40,000
// entries opened in the files tab and a file clicked in it, and a memory
// revision of a 16,000-line note expanded.
// Prints figures; asserts nothing.
//
//   node benchmarks/ui-bench.mjs            (after `npm run build`)
//   PM_BENCH_DIST=<folder>             another build of the page (before/after comparisons)
//   PM_BENCH_PROFILE=<folder>          CPU profiles and main-thread time per scenario
//   PM_BENCH_SHOTS=<folder>            screenshots of the panel scenarios (big diff in both layouts, search panel, big tree)
//   PM_BENCH_ONLY=<names>              only these scenarios (comma-separated: diff, file, tree, memory, conversation)
//
// The ports 8787 and 1420 are shared: run it under `flock /tmp/pelmora-e2e.lock`.
import { existsSync, mkdtempSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { loadavg, tmpdir } from 'node:os';
import { dirname, extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync } from 'node:zlib';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const dist = process.env.PM_BENCH_DIST ?? join(here, '..', 'dist');
if (!existsSync(join(dist, 'index.html'))) throw new Error('web/dist is missing: run `npm run build` first');
/** Give-up point of a measured step: a page that took longer is reported as over it. */
const GIVE_UP_MS = 90_000;
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2', '.svg': 'image/svg+xml' };

// The built page, brotli-compressed as the desktop shell embeds it (once per
// file, before it is asked for: compressing is the build's work, not the load's).
const compressed = new Map();
const brotli = (file) => {
  if (!compressed.has(file)) compressed.set(file, brotliCompressSync(readFileSync(file)));
  return compressed.get(file);
};
for (const f of readdirSync(dist, { recursive: true })) if (statSync(join(dist, f)).isFile()) brotli(join(dist, f));
const page = http.createServer((req, res) => {
  const path = new URL(req.url ?? '/', 'http://x').pathname;
  let file = normalize(join(dist, path));
  if (!file.startsWith(dist) || !existsSync(file) || path === '/') file = join(dist, 'index.html');
  const body = brotli(file);
  res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream', 'Content-Encoding': 'br', 'Content-Length': body.length });
  res.end(body);
});

// A scripted API: threads made up here, events paced by a timer.
const iso = (ms) => new Date(ms).toISOString();
function finishedTurn(i) {
  const t0 = Date.UTC(2026, 0, 1) + i * 60_000;
  const id = `turn-${i}`;
  const item = (n, type, extra) => ({ id: `${id}-${n}`, turn_id: id, type, status: 'completed', ...extra });
  return {
    turn: { id, thread_id: 'long', status: 'completed', created_at: iso(t0), completed_at: iso(t0 + 8000), usage: { model: 'deepseek-flash', input_tokens: 1200, output_tokens: 300, credits: 0.42 } },
    items: [
      item(0, 'user_message', { text: `Request number ${i}: change the header and run the tests` }),
      item(1, 'reasoning', { text: 'Look at the layout first.\nThen make the smallest change.' }),
      item(2, 'command', { command: 'npm test', output: 'ok\n'.repeat(20), exit_code: 0 }),
      item(3, 'file_change', { changes: [{ path: 'src/app.tsx', kind: 'update', diff: '@@ -1,2 +1,2 @@\n-old\n+new\n' }] }),
      item(4, 'agent_message', { text: `Done with **request ${i}**.\n\n- Changed \`src/app.tsx\`\n- Tests pass\n\n| a | b |\n|---|---|\n| 1 | 2 |` }),
    ],
    last_seq: 12,
  };
}
const threads = {
  short: { thread: { id: 'short', title: 'Short thread' }, turns: [0, 1, 2].map(finishedTurn) },
  long: { thread: { id: 'long', title: 'Long thread' }, turns: Array.from({ length: 200 }, (_, i) => finishedTurn(i)) },
  huge: { thread: { id: 'huge', title: 'Huge thread' }, turns: Array.from({ length: 2000 }, (_, i) => finishedTurn(i)) },
};
// Two streamed answers: Markdown as a model writes it (paragraphs, a list, a
// table, code), and the worst case of one endless paragraph.
const liveThread = (id) => ({
  thread: { id, title: 'Streaming', running: true },
  turns: [
    {
      turn: { id: `${id}-turn`, thread_id: id, status: 'running', created_at: iso(Date.now()) },
      items: [{ id: 'msg', turn_id: `${id}-turn`, type: 'agent_message', status: 'in_progress', text: '' }],
      last_seq: 1,
    },
  ],
});
threads.live = liveThread('live');
threads.md50 = liveThread('md50');
threads.para60 = liveThread('para60');
threads.flat = liveThread('flat');
threads.bigdiff = { thread: { id: 'bigdiff', title: 'Big diff' }, turns: [panelTurn('bigdiff')] };
threads.bigfile = { thread: { id: 'bigfile', title: 'Big file' }, turns: [panelTurn('bigfile')] };
threads.bigtree = { thread: { id: 'bigtree', title: 'Big tree' }, turns: [panelTurn('bigtree')] };
const SAMPLE = [
  'The header now reads its title from the **thread record**, so a rename shows at once. I also moved the `useTitle` hook next to the component that uses it, which keeps the import graph flat.\n\n',
  'What changed:\n\n- `src/header.tsx`: the title comes from props\n- `src/useTitle.ts`: removed\n- `tests/header.test.tsx`: a rename case\n\n',
  '| file | lines |\n|---|---|\n| header.tsx | +12 -4 |\n| useTitle.ts | -31 |\n\n',
  '```ts\nexport function Header({ title }: { title: string }) {\n  return <h1 className="header">{title}</h1>;\n}\n```\n\n',
  'The tests pass locally. One thing to check by hand is the *narrow* layout, where the title is cut with an ellipsis; see [the notes](https://example.com/notes) for the details.\n\n',
].join('');
const sampleDeltas = SAMPLE.match(/[\s\S]{1,5}/g);
const deltaText = { 'live-turn': (n) => sampleDeltas[n % sampleDeltas.length], 'flat-turn': (n) => `word${n % 97} ` };
// Long answers at a model's pace: 50 KB of Markdown (headings, lists,
// tables, code) and a 60 KB paragraph, 25 characters a delta, 200 deltas a second.
function longMarkdown(size) {
  let s = '';
  for (let i = 0; s.length < size; i++)
    s += [
      `## ${i + 1}. Step ${i + 1}: the ${['header', 'router', 'store', 'view'][i % 4]}\n\n`,
      `The ${i % 2 ? 'store' : 'header'} now reads its state from the **thread record**, so a change shows at once; see [the notes](https://example.com/notes/${i}) and \`src/part${i}.ts\`.\n\n`,
      `- \`src/part${i}.ts\`: the value comes from props\n- \`src/use${i}.ts\`: removed\n  - its test moved to \`tests/part${i}.test.ts\`\n- a rename case\n\n`,
      `| file | lines | note |\n|---|---:|---|\n| part${i}.ts | +${i + 3} -4 | props |\n| use${i}.ts | -31 | gone |\n| part${i}.test.ts | +18 | new |\n\n`,
      `\`\`\`ts\nexport function Part${i}({ title }: { title: string }) {\n  const [open, setOpen] = useState(false);\n  return <h1 className="part" onClick={() => setOpen(!open)}>{title}</h1>;\n}\n\`\`\`\n\n`,
    ].join('');
  return s.slice(0, size);
}
function longParagraph(size) {
  let s = '';
  for (let i = 0; s.length < size; i++) s += `The value ${i} comes from the *record* and goes through \`step${i % 13}\` before it is shown, `;
  return s.slice(0, size);
}
const LONG = { 'md50-turn': longMarkdown(50_000), 'para60-turn': longParagraph(60_000) };
const LONG_DELTA = 25;
const LONG_RATE = 200;
const STREAM_SECONDS = 5;
const RATE = 1000;
const api = http.createServer((req, res) => {
  const cors = { 'Access-Control-Allow-Origin': req.headers.origin ?? '*', 'Access-Control-Allow-Headers': 'Content-Type', 'Access-Control-Allow-Methods': 'GET, POST, PATCH, DELETE' };
  const url = new URL(req.url ?? '/', 'http://x');
  const json = (v) => {
    res.writeHead(200, { ...cors, 'Content-Type': 'application/json' });
    res.end(JSON.stringify(v));
  };
  if (req.method === 'OPTIONS') return void res.writeHead(204, cors).end();
  const m = url.pathname.match(/^\/v1\/threads\/([^/]+)(\/agents)?$/);
  if (url.pathname === '/v1/threads') return json({ threads: Object.values(threads).map((t) => t.thread) });
  if (url.pathname === '/v1/projects') return json({ projects: [] });
  if (m && m[2]) return json({ threads: [] });
  if (m) return json(threads[m[1]]);
  const long = url.pathname.match(/^\/v1\/turns\/((?:md50|para60)-turn)\/events$/);
  if (long) {
    const turn = long[1];
    const all = LONG[turn];
    res.writeHead(200, { ...cors, 'Content-Type': 'text/event-stream' });
    let seq = 1;
    let at = 0;
    const frame = (ev) => `data: ${JSON.stringify({ seq: ++seq, turn_id: turn, ...ev })}\n\n`;
    // Two deltas every 10 ms (200 a second), until the answer is out; then it completes.
    const tick = setInterval(() => {
      let out = '';
      for (let k = 0; k < LONG_RATE / 100 && at < all.length; k++, at += LONG_DELTA) out += frame({ type: 'item.delta', item_id: 'msg', field: 'text', delta: all.slice(at, at + LONG_DELTA) });
      if (at >= all.length) {
        clearInterval(tick);
        out += frame({ type: 'item.completed', item: { id: 'msg', turn_id: turn, type: 'agent_message', status: 'completed', text: all } });
        out += frame({ type: 'turn.completed', turn: { id: turn, thread_id: turn.replace('-turn', ''), status: 'completed', created_at: iso(Date.now()), completed_at: iso(Date.now()) } });
        res.end(out);
      } else res.write(out);
    }, 10);
    req.on('close', () => clearInterval(tick));
    return;
  }
  const live = url.pathname.match(/^\/v1\/turns\/((?:live|flat)-turn)\/events$/);
  if (live) {
    const text = deltaText[live[1]];
    res.writeHead(200, { ...cors, 'Content-Type': 'text/event-stream' });
    let seq = 1;
    const end = Date.now() + STREAM_SECONDS * 1000;
    const tick = setInterval(() => {
      // 10 deltas every 10 ms: 1,000 per second.
      let out = '';
      for (let k = 0; k < RATE / 100; k++) out += `data: ${JSON.stringify({ seq: ++seq, turn_id: live[1], type: 'item.delta', item_id: 'msg', field: 'text', delta: text(seq) })}\n\n`;
      res.write(out);
      if (Date.now() > end) {
        clearInterval(tick);
        res.end();
      }
    }, 10);
    req.on('close', () => clearInterval(tick));
    return;
  }
  if (panelRoute(req, res, url, cors, json)) return;
  if (memoryRoute(url, json)) return;
  res.writeHead(404, cors).end('{"error":{"code":"not_found"}}');
});

await new Promise((r) => page.listen(1420, '127.0.0.1', r));
await new Promise((r) => api.listen(8787, '127.0.0.1', r));
const ctx = await chromium.launchPersistentContext(mkdtempSync(join(tmpdir(), 'pm-bench-')), {
  executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  viewport: { width: 1280, height: 800 },
  locale: 'en-US',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const lines = [];
// PM_BENCH_PROFILE=<folder>: a CPU profile of each scenario lands there
// (open it in chromium's performance panel), with its heaviest functions.
const profileDir = process.env.PM_BENCH_PROFILE;
async function profiled(pg, name, fn) {
  if (!profileDir) return fn();
  const s = await ctx.newCDPSession(pg);
  await s.send('Profiler.enable');
  await s.send('Profiler.setSamplingInterval', { interval: 200 });
  await s.send('Profiler.start');
  const events = [];
  s.on('Tracing.dataCollected', (e) => events.push(...e.value));
  const traced = new Promise((r) => s.once('Tracing.tracingComplete', r));
  await s.send('Tracing.start', { categories: 'devtools.timeline,toplevel,v8', transferMode: 'ReportEvents' });
  try {
    return await fn();
  } finally {
    await s.send('Tracing.end');
    await traced;
    // Main-thread time by kind of work (top-level tasks' children).
    // Renderer main threads (a new page may get a process of its own).
    const mains = new Set(events.filter((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain').map((e) => `${e.pid}:${e.tid}`));
    const onMain = (e) => mains.has(`${e.pid}:${e.tid}`);
    const kinds = new Map();
    for (const e of events) {
      if (e.ph !== 'X' || !onMain(e) || !e.dur) continue;
      if (
        [
          'Layout',
          'UpdateLayoutTree',
          'Paint',
          'PrePaint',
          'Layerize',
          'FunctionCall',
          'EvaluateScript',
          'v8.compile',
          'ParseHTML',
          'RunTask',
          'TimerFire',
          'FireAnimationFrame',
          'HitTest',
          'ScrollLayer',
        ].includes(e.name)
      )
        kinds.set(e.name, (kinds.get(e.name) ?? 0) + e.dur / 1000);
    }
    console.error(
      `== ${name}: main thread (ms, nested kinds overlap) ` +
        [...kinds]
          .sort((a, b) => b[1] - a[1])
          .map(([k, v]) => `${k} ${v.toFixed(0)}`)
          .join(', '),
    );
    const { profile } = await s.send('Profiler.stop');
    writeFileSync(join(profileDir, `${name}.cpuprofile`), JSON.stringify(profile));
    const self = new Map();
    const dt = profile.timeDeltas;
    const byId = new Map(profile.nodes.map((n) => [n.id, n]));
    profile.samples.forEach((id, i) => {
      const f = byId.get(id).callFrame;
      const key = `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber}`;
      self.set(key, (self.get(key) ?? 0) + (dt[i] ?? 0) / 1000);
    });
    // Each long task on the main thread with what ran inside it.
    const parentOf = new Map();
    for (const n of profile.nodes) for (const c of n.children ?? []) parentOf.set(c, n.id);
    let at = profile.startTime;
    const stamps = dt.map((d) => (at += d));
    for (const t of events) {
      if (!['RunTask', 'ThreadControllerImpl::RunTask'].includes(t.name) || t.ph !== 'X' || !onMain(t) || t.dur < 50_000) continue;
      const inner = new Map();
      for (const e of events)
        if (e.ph === 'X' && e.tid === t.tid && e.pid === t.pid && e !== t && e.ts >= t.ts && e.ts < t.ts + t.dur && e.dur) inner.set(e.name, (inner.get(e.name) ?? 0) + e.dur / 1000);
      const fns = new Map();
      const components = new Map();
      profile.samples.forEach((id, i) => {
        if (stamps[i] < t.ts || stamps[i] >= t.ts + t.dur) return;
        const f = byId.get(id).callFrame;
        const key = `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber}`;
        fns.set(key, (fns.get(key) ?? 0) + (dt[i] ?? 0) / 1000);
        // Inclusive time of our components (named in an unminified build).
        const seen = new Set();
        for (let n = id; n !== undefined; n = parentOf.get(n)) {
          const c = byId.get(n).callFrame;
          if (!/^[A-Z][a-z]/.test(c.functionName) || !c.url.includes('index-') || seen.has(c.functionName)) continue;
          seen.add(c.functionName);
          components.set(c.functionName, (components.get(c.functionName) ?? 0) + (dt[i] ?? 0) / 1000);
        }
      });
      const list = (m, n) =>
        [...m]
          .sort((a, b) => b[1] - a[1])
          .slice(0, n)
          .map(([k, v]) => `${k} ${v.toFixed(0)}`)
          .join(', ');
      console.error(`== ${name}: long task ${(t.dur / 1000).toFixed(0)} ms: ${list(inner, 8)}\n   functions: ${list(fns, 10)}\n   components: ${list(components, 12)}`);
    }
    const top = [...self].sort((a, b) => b[1] - a[1]).slice(0, 25);
    console.error(`== ${name}: heaviest functions (self ms)`);
    for (const [k, v] of top) console.error(`${v.toFixed(1).padStart(9)}  ${k}`);
  }
}
const only = process.env.PM_BENCH_ONLY?.split(',');
const want = (name) => !only || only.includes(name);
try {
  if (want('diff')) await bigDiffScenario();
  if (want('file')) await bigFileScenario();
  if (want('tree')) await bigTreeScenario();
  if (want('memory')) await memoryRevisionScenario();
  if (want('long-stream')) await longStreamScenario();
  if (want('huge-thread')) await hugeThreadScenario();
  if (want('conversation')) await conversationScenarios();
} finally {
  await ctx.close();
  page.close();
  api.close();
}
console.log(
  `load_average ${loadavg()
    .map((l) => l.toFixed(2))
    .join(' ')}`,
);
for (const l of lines) console.log(l);

async function conversationScenarios() {
  // 1. First load.
  const p1 = await ctx.newPage();
  const cdp = await ctx.newCDPSession(p1);
  await cdp.send('Network.enable');
  await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
  let bytes = 0;
  cdp.on('Network.loadingFinished', (e) => (bytes += e.encodedDataLength));
  const reqs = new Map();
  cdp.on('Network.requestWillBeSent', (e) => reqs.set(e.requestId, e.request.url));
  let pageBytes = 0;
  cdp.on('Network.loadingFinished', (e) => {
    const url = reqs.get(e.requestId) ?? '';
    if (!url.startsWith('http://localhost:1420')) return;
    pageBytes += e.encodedDataLength;
    if (profileDir) console.error(`first load: ${e.encodedDataLength} ${url}`);
  });
  // The composer is usable once it has the focus (typing lands in it); the
  // page stamps that moment itself, in ms since the navigation started.
  await p1.addInitScript(() => {
    document.addEventListener(
      'focusin',
      (e) => {
        if (e.target instanceof HTMLElement && e.target.id === 'pm-composer') window.__composerUsable ??= performance.now();
      },
      true,
    );
  });
  // When the page asked for its application chunk and its first API call.
  const asked = [];
  cdp.on('Network.requestWillBeSent', (e) => asked.push([e.request.url, e.timestamp]));
  let navAt = 0;
  cdp.on('Network.requestWillBeSent', (e) => {
    if (e.type === 'Document') navAt = e.timestamp;
  });
  const firstTurn = await profiled(p1, 'first-load', async () => {
    await p1.goto('http://localhost:1420/?t=short');
    await p1.locator('[data-testid=turn]').first().waitFor();
    return p1.evaluate(() => performance.now());
  });
  const usable = await p1.waitForFunction(() => window.__composerUsable, null, { timeout: 10_000 }).then((h) => h.jsonValue());
  const at = (re) => {
    const hit = asked.find(([u]) => re.test(u));
    return hit ? ((hit[1] - navAt) * 1000).toFixed(0) : 'none';
  };
  await p1.waitForLoadState('networkidle');
  lines.push(`first_load_page_bytes_brotli ${pageBytes}`);
  lines.push(`first_load_all_bytes ${bytes}`);
  lines.push(`first_conversation_ms ${firstTurn.toFixed(0)}`);
  lines.push(`first_composer_usable_ms ${usable.toFixed(0)}`);
  lines.push(`first_requests_ms app_chunk ${at(/\/assets\/App-[^/]*\.js$/)} threads_api ${at(/:8787\/v1\/threads$/)} thread_api ${at(/:8787\/v1\/threads\/short$/)}`);
  if (profileDir)
    console.error(
      'first load: elements',
      await p1.evaluate(() =>
        [
          document.querySelectorAll('*').length,
          ...[...document.querySelectorAll('[data-testid]')].reduce((m, e) => m.set(e.dataset.testid, (m.get(e.dataset.testid) ?? 0) + e.querySelectorAll('*').length), new Map()),
        ]
          .map(String)
          .join(' '),
      ),
    );
  await p1.close();

  // 2. 200 finished turns: open and scroll top to bottom.
  const p2 = await ctx.newPage();
  await p2.addInitScript(() => {
    window.__long = [];
    new PerformanceObserver((l) => window.__long.push(...l.getEntries().map((e) => e.duration))).observe({ type: 'longtask', buffered: true });
    window.__frames = [];
    new PerformanceObserver((l) =>
      window.__frames.push(
        ...l.getEntries().map((e) => ({
          duration: Math.round(e.duration),
          blocking: Math.round(e.blockingDuration),
          render: Math.round(e.duration - (e.renderStart - e.startTime)),
          scripts: e.scripts.map((s) => `${s.invoker} ${s.sourceURL.split('/').pop()}:${s.sourceCharPosition} ${Math.round(s.duration)} ms`),
        })),
      ),
    ).observe({ type: 'long-animation-frame', buffered: true });
  });
  const t0 = Date.now();
  let openMs = 0;
  await profiled(p2, 'long-thread-open', async () => {
    await p2.goto('http://localhost:1420/?t=long');
    // Polled with a plain query: the locator's own checks would add long tasks of their own.
    await p2.waitForFunction(() => document.querySelectorAll('[data-testid=turn]').length >= 200, null, { polling: 100 });
    openMs = Date.now() - t0;
    await p2.waitForTimeout(500);
  });
  const openLong = await p2.evaluate(() => window.__long.splice(0));
  // PM_BENCH_FRAMES=1: the long frames of the open, with the scripts that ran in them.
  if (process.env.PM_BENCH_FRAMES) for (const f of await p2.evaluate(() => window.__frames.splice(0))) console.error('open frame', JSON.stringify(f));
  const box = await p2.getByTestId('thread-view').boundingBox();
  await p2.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await profiled(p2, 'long-thread-scroll', async () => {
    for (let i = 0; i < 80; i++) {
      await p2.mouse.wheel(0, -1500);
      await p2.waitForTimeout(16);
    }
    for (let i = 0; i < 80; i++) {
      await p2.mouse.wheel(0, 1500);
      await p2.waitForTimeout(16);
    }
    await p2.waitForTimeout(300);
  });
  const scrollLong = await p2.evaluate(() => window.__long.splice(0));
  const over = (l) => l.filter((d) => d > 50);
  if (profileDir) console.error('open long tasks', openLong.map((d) => d.toFixed(0)).join(' '), 'scroll long tasks', scrollLong.map((d) => d.toFixed(0)).join(' '));
  lines.push(`long_thread_open_ms ${openMs}`);
  lines.push(`long_thread_open_long_tasks_over_50ms ${over(openLong).length} (max ${Math.max(0, ...openLong).toFixed(0)} ms)`);
  lines.push(`long_thread_scroll_long_tasks_over_50ms ${over(scrollLong).length} (max ${Math.max(0, ...scrollLong).toFixed(0)} ms)`);
  await p2.close();

  // 3. 1,000 deltas per second for five seconds: Markdown as a model writes
  // it, then one endless paragraph (the worst case for re-rendering).
  for (const [id, label] of [
    ['live', 'stream_1000_deltas_per_s'],
    ['flat', 'stream_one_paragraph_1000_deltas_per_s'],
  ]) {
    const p3 = await ctx.newPage();
    await p3.goto(`http://localhost:1420/?t=${id}`);
    // Measured once the Markdown renderer (a chunk of its own) is in place.
    await p3.locator('[data-testid=agent-message] .pm-md:not(.whitespace-pre-wrap)').first().waitFor({ state: 'attached' });
    const fps = await profiled(p3, `stream-${id}`, () =>
      p3.evaluate(
        (seconds) =>
          new Promise((done) => {
            const per = [];
            let frames = 0;
            let mark = performance.now();
            const end = mark + seconds * 1000;
            const frame = (now) => {
              frames++;
              if (now - mark >= 1000) {
                per.push((frames * 1000) / (now - mark));
                frames = 0;
                mark = now;
              }
              if (now < end) requestAnimationFrame(frame);
              else done(per);
            };
            requestAnimationFrame(frame);
          }),
        STREAM_SECONDS - 1,
      ),
    );
    const shown = await p3.getByTestId('agent-message').evaluate((el) => el.textContent.length);
    lines.push(`${label}_fps_min ${Math.min(...fps).toFixed(1)} avg ${(fps.reduce((a, b) => a + b, 0) / fps.length).toFixed(1)} (${shown} characters shown)`);
    await p3.close();
  }
}

// The workspace panel's scenarios: a turn whose git review answers with
// 20,000 diff lines (10,000 of them changed) in eleven files, and a 1 MiB
// file to type in.
function panelTurn(id) {
  const t0 = Date.UTC(2026, 0, 1);
  return {
    turn: { id: `${id}-turn`, thread_id: id, status: 'completed', created_at: iso(t0), completed_at: iso(t0 + 8000) },
    items: [
      { id: `${id}-0`, turn_id: `${id}-turn`, type: 'user_message', status: 'completed', text: 'Rewrite the module' },
      { id: `${id}-1`, turn_id: `${id}-turn`, type: 'file_change', status: 'completed', changes: [{ path: 'src/big0.ts', kind: 'update', diff: '@@ -1 +1 @@\n-a\n+b\n' }] },
      { id: `${id}-2`, turn_id: `${id}-turn`, type: 'agent_message', status: 'completed', text: 'Done.' },
    ],
    last_seq: 3,
  };
}
function codeLine(i) {
  return `  v${i} = f(${i}) + k;`;
}
/** A file's diff of `n` lines in hunks of 100: 50 context lines, then 25 removed and 25 added. */
function bigFileDiff(path, n) {
  const out = [`diff --git a/${path} b/${path}`, `--- a/${path}`, `+++ b/${path}`];
  for (let h = 0; h < n / 100; h++) {
    const start = h * 110 + 1;
    out.push(`@@ -${start},75 +${start},75 @@`);
    for (let k = 0; k < 50; k++) out.push(' ' + codeLine(start + k));
    for (let k = 0; k < 25; k++) out.push('-' + codeLine(start + 50 + k));
    for (let k = 0; k < 25; k++) out.push('+' + codeLine(start + 50 + k).replace('k;', 'k * 2;'));
  }
  return out.join('\n') + '\n';
}
var bigDiffBody; // eslint-disable-line no-var -- read before this line runs (the scenarios start above)
function bigDiff() {
  if (bigDiffBody) return bigDiffBody;
  const sizes = [10_000, ...Array(10).fill(1_000)];
  const files = sizes.map((n, i) => ({ path: `src/big${i}.ts`, old_path: '', status: 'modified', add: n / 4, del: n / 4, binary: false, too_large: false, diff: bigFileDiff(`src/big${i}.ts`, n) }));
  return (bigDiffBody = JSON.stringify({ repo: true, branch: 'main', base: '', checkpoint: true, commits: [], files, truncated: false }));
}
// 1 MiB of code (the files tab's text limit), ending in a line break.
function bigText() {
  let s = '';
  for (let i = 0; s.length < 1_048_576 - 200; i++) s += `export function step${i}(input: number): number { return input * ${i % 97} + ${i}; }\n`;
  return s;
}
function panelRoute(req, res, url, cors, json) {
  const m = url.pathname.match(/^\/v1\/threads\/(bigdiff|bigfile|bigtree)\/(git\/diff|fs\/ls|fs\/file)$/);
  if (!m) return false;
  if (m[1] === 'bigtree') {
    const dir = url.searchParams.get('path');
    if (m[2] === 'fs/ls')
      json({
        entries:
          dir === '.'
            ? [
                { name: 'big', type: 'dir' },
                { name: 'README.md', type: 'file' },
              ]
            : bigFolder(),
        truncated: false,
      });
    else if (m[2] === 'fs/file') {
      res.writeHead(200, { ...cors, 'Content-Type': 'application/octet-stream' });
      res.end(`the file ${url.searchParams.get('path')}\n`);
    } else json({ repo: false, files: [] });
    return true;
  }
  if (m[2] === 'git/diff') {
    res.writeHead(200, { ...cors, 'Content-Type': 'application/json' });
    res.end(bigDiff());
  } else if (m[2] === 'fs/ls') json({ entries: url.searchParams.get('path') === '.' ? [{ name: 'big.ts', type: 'file' }] : [], truncated: false });
  else if (req.method === 'PUT') {
    req.resume();
    req.on('end', () => json({ ok: true }));
  } else {
    res.writeHead(200, { ...cors, 'Content-Type': 'application/octet-stream' });
    res.end(bigText());
  }
  return true;
}
// A folder of 40,000 files, as a sandbox's listing gives it.
function bigFolder() {
  return Array.from({ length: 40_000 }, (_, i) => ({ name: `entry-${String(i).padStart(5, '0')}.txt`, type: 'file' }));
}

// The memory manager's store: one note of 16,000 lines whose one revision
// differs in one line of every 40.
function note(rev) {
  return Array.from({ length: 16_000 }, (_, i) => (rev && i % 40 === 7 ? `- item ${i} as it was` : `- item ${i}: remember this`)).join('\n') + '\n';
}
function memoryRoute(url, json) {
  const at = iso(Date.UTC(2026, 0, 1));
  if (url.pathname === '/v1/memory/settings') json({ inject: true, auto: false });
  else if (url.pathname === '/v1/memory/files') json({ files: [{ path: 'notes.md', content: note(false), updated_by: 'agent', updated_at: at }] });
  else if (url.pathname === '/v1/memory/history') json({ revisions: [{ id: 'r1', op: 'update', content: note(true), by: 'agent', created_at: at }] });
  else return false;
  return true;
}

/** Long tasks and long frames of a page, collected from its start. */
function watchMainThread() {
  window.__long = [];
  new PerformanceObserver((l) => window.__long.push(...l.getEntries().map((e) => e.duration))).observe({ type: 'longtask', buffered: true });
}
function longTasks(pg) {
  return pg.evaluate(() => window.__long.splice(0));
}
function longFigure(l) {
  return `${l.filter((d) => d > 100).length} over 100 ms, ${l.length} over 50 ms (max ${Math.max(0, ...l).toFixed(0)} ms)`;
}
/** Frames per second while `run` goes on (requestAnimationFrame counted in the page). */
async function framesDuring(pg, run) {
  await pg.evaluate(() => {
    window.__frames = 0;
    window.__counting = true;
    const tick = () => {
      window.__frames++;
      if (window.__counting) requestAnimationFrame(tick);
    };
    window.__t0 = performance.now();
    requestAnimationFrame(tick);
  });
  await run();
  return pg.evaluate(() => {
    window.__counting = false;
    return (window.__frames * 1000) / (performance.now() - window.__t0);
  });
}
function shot(pg, name) {
  return process.env.PM_BENCH_SHOTS ? pg.screenshot({ path: join(process.env.PM_BENCH_SHOTS, name) }) : undefined;
}
async function openBenchTab(pg, kind) {
  await pg.getByTestId('bench-toggle').click();
  await pg.getByTestId(`card-${kind}`).click();
}

async function bigDiffScenario() {
  const pg = await ctx.newPage();
  await pg.setViewportSize({ width: 1600, height: 900 });
  await pg.addInitScript(watchMainThread);
  await pg.goto('http://localhost:1420/?t=bigdiff');
  await pg.locator('[data-testid=turn]').first().waitFor();
  await pg.waitForTimeout(1500);
  await longTasks(pg);
  const rows = '[data-testid=changes-file] [data-testid=diff-view] td.pm-diff-text';
  // Timed from the click on the changes card to the first diff row shown.
  await pg.getByTestId('bench-toggle').click();
  await pg.getByTestId('card-changes').waitFor();
  await pg.waitForTimeout(500);
  await longTasks(pg);
  let openMs = 0;
  await profiled(pg, 'big-diff-open', async () => {
    await pg.evaluate(() => {
      window.__t0 = performance.now();
      document.querySelector('[data-testid=card-changes]').click();
    });
    openMs = await pg.evaluate(
      (sel) =>
        new Promise((done) => {
          const check = () => (document.querySelector(sel) ? requestAnimationFrame(() => done(performance.now() - window.__t0)) : setTimeout(check, 5));
          check();
        }),
      rows,
    );
  });
  await pg.waitForTimeout(1000);
  const openLong = await longTasks(pg);
  const elements = await pg.evaluate(() => document.querySelectorAll('*').length);
  const layoutOf = () => pg.locator('[data-testid=diff-view]').first().getAttribute('data-layout');
  const switchMs = [];
  let switchLong = [];
  for (let i = 0; i < 2; i++) {
    const was = await layoutOf();
    const s0 = Date.now();
    await profiled(pg, `big-diff-layout-${i}`, async () => {
      await pg.getByTestId('layout-switch').click();
      await pg.waitForFunction((w) => document.querySelector('[data-testid=diff-view]')?.getAttribute('data-layout') !== w, was, { polling: 16 });
    });
    switchMs.push(Date.now() - s0);
    await pg.waitForTimeout(800);
    if (process.env.PM_BENCH_SHOTS) {
      // Near the end of the first file (five-digit line numbers), rows passing under its sticky header.
      await pg.getByTestId('changes-scroll').evaluate((el) => el.scrollTo(0, el.querySelector('[data-testid=changes-file]').offsetHeight * 0.97 + 7));
      await pg.waitForTimeout(600);
      await shot(pg, `big-diff-${await layoutOf()}.png`);
      await pg.getByTestId('changes-scroll').evaluate((el) => el.scrollTo(0, 0));
      await pg.waitForTimeout(300);
    }
    switchLong = switchLong.concat(await longTasks(pg));
  }
  const box = await pg.getByTestId('changes-scroll').boundingBox();
  await pg.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  const fps = await profiled(pg, 'big-diff-scroll', () =>
    framesDuring(pg, async () => {
      for (let i = 0; i < 120; i++) {
        await pg.mouse.wheel(0, 600);
        await pg.waitForTimeout(16);
      }
    }),
  );
  const scrollLong = await longTasks(pg);
  await pg.getByTestId('changes-scroll').evaluate((el) => el.scrollTo(0, 0));
  await pg.waitForTimeout(500);
  await longTasks(pg);
  const c0 = Date.now();
  await profiled(pg, 'big-diff-collapse', async () => {
    await pg.locator('[data-testid=changes-file]').first().locator('button[aria-expanded]').first().click();
    await pg.locator('[data-testid=changes-file]').first().locator('button[aria-expanded=false]').waitFor();
  });
  const collapseMs = Date.now() - c0;
  await pg.waitForTimeout(800);
  const collapseLong = await longTasks(pg);
  lines.push(`big_diff_open_ms ${openMs.toFixed(0)} (20,000 lines, ${(bigDiff().length / 1000).toFixed(0)} KB; long tasks: ${longFigure(openLong)}; ${elements} elements)`);
  lines.push(`big_diff_layout_switch_ms ${switchMs.join(' ')} (long tasks: ${longFigure(switchLong)})`);
  lines.push(`big_diff_collapse_ms ${collapseMs} (long tasks: ${longFigure(collapseLong)})`);
  lines.push(`big_diff_scroll_fps ${fps.toFixed(1)} (long tasks: ${longFigure(scrollLong)})`);
  await pg.close();
}

async function bigFileScenario() {
  const pg = await ctx.newPage();
  await pg.addInitScript(watchMainThread);
  await pg.addInitScript(() => {
    // Per keystroke: from the key's event to the end of the frame that shows it.
    window.__keys = [];
    addEventListener(
      'keydown',
      (e) => {
        const t0 = e.timeStamp;
        requestAnimationFrame(() => setTimeout(() => window.__keys.push(performance.now() - t0), 0));
      },
      true,
    );
    window.__events = [];
    // Every key and input event (the threshold's floor is 16 ms of duration, which
    // runs to the next frame, so nearly all are reported): its handlers' time.
    new PerformanceObserver((l) =>
      window.__events.push(
        ...l
          .getEntries()
          .filter((e) => /^key|input/.test(e.name))
          .map((e) => ({ name: e.name, duration: e.duration, processing: e.processingEnd - e.processingStart })),
      ),
    ).observe({ type: 'event', durationThreshold: 16, buffered: true });
  });
  await pg.goto('http://localhost:1420/?t=bigfile');
  await pg.locator('[data-testid=turn]').first().waitFor();
  await openBenchTab(pg, 'files');
  await pg.locator('[data-testid=tree-file]').first().click();
  await pg.locator('.cm-content').waitFor();
  await pg.waitForTimeout(2000);
  await pg.locator('.cm-content').click({ position: { x: 40, y: 30 } });
  await pg.waitForTimeout(1000);
  await longTasks(pg);
  await pg.evaluate(() => {
    window.__keys = [];
    window.__events = [];
  });
  await profiled(pg, 'big-file-typing', async () => {
    for (const ch of 'const typed = 1;'.repeat(3)) {
      await pg.keyboard.type(ch);
      await pg.waitForTimeout(40);
    }
    await pg.waitForTimeout(500);
  });
  const keys = await pg.evaluate(() => window.__keys);
  const events = await pg.evaluate(() => window.__events);
  const typingLong = await longTasks(pg);
  const sorted = [...keys].sort((a, b) => a - b);
  const proc = events.map((e) => e.processing).sort((a, b) => a - b);
  const pct = (q) => (proc.length ? proc[Math.min(proc.length - 1, Math.floor(q * proc.length))] : 0).toFixed(1);
  lines.push(`big_file_keystroke_to_frame_ms median ${sorted[sorted.length >> 1]?.toFixed(1)} max ${sorted.at(-1)?.toFixed(1)} (${keys.length} keys in 1 MiB)`);
  lines.push(`big_file_key_event_processing_ms median ${pct(0.5)} p95 ${pct(0.95)} max ${pct(1)} (${events.length} key and input events; long tasks: ${longFigure(typingLong)})`);
  if (process.env.PM_BENCH_SHOTS) {
    await pg.keyboard.press('Control+f');
    await pg.locator('.cm-search').waitFor();
    await pg.keyboard.type('step12');
    await pg.waitForTimeout(300);
    await shot(pg, 'search-panel.png');
    await pg.keyboard.press('Escape');
  }
  await pg.close();
}

/**
 * Milliseconds from the stamp `window.__t0` until `selector` matches, then
 * one more frame (the page drew it); Infinity when the page has not shown
 * it after GIVE_UP_MS (a page frozen in one task cannot answer sooner).
 */
function untilShown(pg, selector) {
  const shown = pg.evaluate(
    (sel) =>
      new Promise((done) => {
        const t0 = window.__t0;
        const check = () => (document.querySelector(sel) ? requestAnimationFrame(() => done(performance.now() - t0)) : setTimeout(check, 2));
        check();
      }),
    selector,
  );
  let timer;
  const given = new Promise((done) => (timer = setTimeout(() => done(Infinity), GIVE_UP_MS)));
  return Promise.race([shown.catch(() => Infinity), given]).finally(() => clearTimeout(timer));
}
function ms(v) {
  return Number.isFinite(v) ? v.toFixed(0) : `over ${GIVE_UP_MS}`;
}

async function bigTreeScenario() {
  const pg = await ctx.newPage();
  await pg.addInitScript(watchMainThread);
  await pg.goto('http://localhost:1420/?t=bigtree');
  await pg.locator('[data-testid=turn]').first().waitFor();
  await openBenchTab(pg, 'files');
  await pg.locator('[data-testid=tree-dir][data-path="big"]').waitFor();
  await pg.waitForTimeout(1000);
  await longTasks(pg);
  let openMs = 0;
  await profiled(pg, 'big-tree-open', async () => {
    await pg.evaluate(() => {
      window.__t0 = performance.now();
      document.querySelector('[data-testid=tree-dir][data-path="big"]').click();
    });
    openMs = await untilShown(pg, '[data-testid=tree-file][data-path="big/entry-00000.txt"]');
  });
  if (!Number.isFinite(openMs)) {
    lines.push(`big_tree_open_ms ${ms(openMs)} (40,000 entries; gave up)`);
    return void (await pg.close());
  }
  await pg.waitForTimeout(1000);
  const openLong = await longTasks(pg);
  const rows = await pg.evaluate(() => document.querySelectorAll('[role=treeitem]').length);
  const heap = await pg.evaluate(() => performance.memory?.usedJSHeapSize ?? 0);
  const clickMs = [];
  for (const name of ['entry-00012.txt', 'entry-00015.txt', 'entry-00009.txt']) {
    await pg.waitForTimeout(500);
    await pg.evaluate((n) => {
      window.__t0 = performance.now();
      document.querySelector(`[data-testid=tree-file][data-path="big/${n}"]`).click();
    }, name);
    clickMs.push(await untilShown(pg, `[data-testid=file-view][data-path="big/${name}"]`));
  }
  await pg.waitForTimeout(500);
  const clickLong = await longTasks(pg);
  lines.push(`big_tree_open_ms ${ms(openMs)} (40,000 entries; long tasks: ${longFigure(openLong)}; ${rows} rows drawn; JS heap ${(heap / 1048576).toFixed(0)} MB)`);
  lines.push(`big_tree_file_click_ms ${clickMs.map(ms).join(' ')} (long tasks: ${longFigure(clickLong)})`);
  // Scrolling to the far end of the folder (a page too busy to answer is reported as given up).
  try {
    const box = await pg.getByTestId('file-tree').boundingBox({ timeout: GIVE_UP_MS });
    await pg.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    for (let i = 0; i < 40; i++) {
      await pg.mouse.wheel(0, 30_000);
      await pg.waitForTimeout(16);
    }
    await pg.locator('[data-testid=tree-file][data-path="big/entry-39999.txt"]').waitFor({ timeout: GIVE_UP_MS });
    const scrollLong = await longTasks(pg);
    await shot(pg, 'big-tree.png');
    lines.push(`big_tree_scroll_to_end (long tasks: ${longFigure(scrollLong)})`);
  } catch (e) {
    lines.push(`big_tree_scroll_to_end gave up (${String(e.message).split('\n')[0]})`);
  }
  await pg.close();
}

async function memoryRevisionScenario() {
  const pg = await ctx.newPage();
  await pg.addInitScript(watchMainThread);
  await pg.goto('http://localhost:1420/?t=short');
  await pg.locator('[data-testid=turn]').first().waitFor();
  await pg.getByTestId('account-button').click();
  await pg.getByTestId('open-settings').click();
  await pg.getByTestId('settings-memory').click();
  await pg.locator('[data-testid=memory-file][data-path="notes.md"]').click();
  await pg.getByTestId('memory-editor').waitFor();
  await pg.getByTestId('memory-history-toggle').click();
  await pg.getByTestId('memory-revision-toggle').waitFor();
  await pg.waitForTimeout(1000);
  await longTasks(pg);
  let expand = 0;
  await profiled(pg, 'memory-revision', async () => {
    await pg.evaluate(() => {
      window.__t0 = performance.now();
      document.querySelector('[data-testid=memory-revision-toggle]').click();
    });
    expand = await untilShown(pg, '[data-testid=memory-revision] [data-testid=compact-diff]');
  });
  if (!Number.isFinite(expand)) {
    lines.push(`memory_revision_expand_ms ${ms(expand)} (16,000 lines; gave up)`);
    return void (await pg.close());
  }
  await pg.waitForTimeout(1000);
  const long = await longTasks(pg);
  lines.push(`memory_revision_expand_ms ${ms(expand)} (16,000 lines, one in 40 changed; long tasks: ${longFigure(long)})`);
  await pg.close();
}

// 4. Long answers streamed at 200 deltas a second while the reader types in
// the composer: the share of the stream's time spent in long tasks (over
// 50 ms), the longest task, and key press to the next paint (Event Timing,
// which reports only events of 16 ms or more: shorter keys count as 16).
async function longStreamScenario() {
  for (const [id, label] of [
    ['md50', 'stream_markdown_50kb'],
    ['para60', 'stream_paragraph_60kb'],
  ]) {
    const pg = await ctx.newPage();
    await pg.addInitScript(() => {
      window.__tasks = [];
      new PerformanceObserver((l) => window.__tasks.push(...l.getEntries().map((e) => [e.startTime, e.duration]))).observe({ type: 'longtask', buffered: true });
      window.__keys = [];
      new PerformanceObserver((l) =>
        window.__keys.push(
          ...l
            .getEntries()
            .filter((e) => e.name === 'keydown')
            .map((e) => e.duration),
        ),
      ).observe({ type: 'event', durationThreshold: 16, buffered: true });
    });
    await profiled(pg, `long-stream-${id}`, async () => {
      await pg.goto(`http://localhost:1420/?t=${id}`);
      await pg.locator('#pm-composer').waitFor();
      await pg.locator('[data-testid=agent-message]').waitFor({ state: 'attached' });
      const t0 = await pg.evaluate(() => performance.now());
      await pg.locator('#pm-composer').focus();
      let keys = 0;
      // Typed until the turn is finished and its answer no longer grows.
      let shown = -1;
      const done = async () => {
        const now = await pg.evaluate(() => (document.querySelector('[data-testid=turn][data-status=completed]') ? document.querySelector('[data-testid=agent-message]').textContent.length : -1));
        const still = now >= 0 && now === shown;
        shown = now;
        return still;
      };
      const deadline = Date.now() + 120_000;
      while (!(await done()) && Date.now() < deadline) {
        await pg.keyboard.press(keys % 20 === 19 ? 'Backspace' : 'a');
        keys++;
        await pg.waitForTimeout(150);
      }
      const t1 = await pg.evaluate(() => performance.now());
      const tasks = (await pg.evaluate(() => window.__tasks)).filter(([start]) => start >= t0 && start <= t1);
      const longMs = tasks.reduce((a, [, d]) => a + d, 0);
      const measured = await pg.evaluate(() => window.__keys);
      const all = [...measured, ...Array(Math.max(0, keys - measured.length)).fill(16)].sort((a, b) => a - b);
      const q = (p) => all[Math.min(all.length - 1, Math.floor(p * all.length))] ?? 0;
      lines.push(
        `${label}_long_tasks ${((100 * longMs) / (t1 - t0)).toFixed(1)}% of ${((t1 - t0) / 1000).toFixed(1)} s, longest ${Math.max(0, ...tasks.map(([, d]) => d)).toFixed(0)} ms; key_to_paint median ${q(0.5).toFixed(0)} ms p95 ${q(0.95).toFixed(0)} ms (${keys} keys)`,
      );
    });
    await pg.close();
  }
}

// 5. A thread of 2,000 finished turns: how long until every turn is in the
// page, and the long tasks on the way.
async function hugeThreadScenario() {
  const pg = await ctx.newPage();
  await pg.addInitScript(watchMainThread);
  const t0 = Date.now();
  await pg.goto('http://localhost:1420/?t=huge');
  await pg.waitForFunction(() => document.querySelectorAll('[data-testid=turn]').length >= 2000, null, { polling: 100, timeout: 120_000 });
  lines.push(`huge_thread_2000_turns_filled_ms ${Date.now() - t0}; long tasks ${longFigure(await longTasks(pg))}`);
  await pg.close();
}

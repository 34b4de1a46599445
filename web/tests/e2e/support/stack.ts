// The stack an end-to-end test drives: the built page served on
// http://localhost:1420 and the real `vusk` with the replay model behind
// http://127.0.0.1:8787. When the binary serves HTTP itself
// (`app-server --listen`) it is used directly; otherwise a small relay
// speaks the HTTP API to the page and the line protocol to
// `vusk app-server` on its standard streams.
import { spawn, type ChildProcess } from 'node:child_process';
import { createReadStream, existsSync, mkdtempSync, statSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve } from 'node:path';
import { createInterface } from 'node:readline';

export const PAGE_URL = 'http://localhost:1420/';
const API_PORT = 8787;
const DIST = resolve(__dirname, '../../../dist');
const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.woff2': 'font/woff2',
  '.svg': 'image/svg+xml',
  '.json': 'application/json',
};

export function vuskBin(): string {
  const bin = process.env.VUSK_BIN ?? resolve(__dirname, '../../../../build/server/vusk');
  if (!existsSync(bin)) throw new Error(`vusk binary not found at ${bin} (set VUSK_BIN)`);
  return bin;
}

/** Serves web/dist; unknown paths get index.html. */
export function serveDist(port = 1420): Promise<http.Server> {
  if (!existsSync(join(DIST, 'index.html'))) throw new Error('web/dist is missing: run `npm run build` first');
  const srv = http.createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://x');
    let file = normalize(join(DIST, decodeURIComponent(url.pathname)));
    if (!file.startsWith(DIST) || !existsSync(file) || statSync(file).isDirectory()) file = join(DIST, 'index.html');
    res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' });
    createReadStream(file).pipe(res);
  });
  return new Promise((ok, fail) => {
    srv.once('error', fail);
    srv.listen(port, '127.0.0.1', () => ok(srv));
  });
}

function testEnv(): NodeJS.ProcessEnv {
  const home = mkdtempSync(join(tmpdir(), 'pm-e2e-'));
  const env: NodeJS.ProcessEnv = { ...process.env, PELMORA_REPLAY: '1', HOME: home, XDG_CONFIG_HOME: join(home, '.config'), TMPDIR: home };
  delete env.DEEPSEEK_API_KEY;
  return env;
}

async function healthy(ms: number): Promise<boolean> {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    try {
      const r = await fetch(`http://127.0.0.1:${API_PORT}/healthz`);
      if (r.ok) return true;
    } catch {
      // not up yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  return false;
}

export interface Stack {
  mode: 'listen' | 'relay';
  close(): Promise<void>;
}

export async function startStack(): Promise<Stack> {
  const page = await serveDist();
  const env = testEnv();
  // The server's own HTTP mode first.
  const direct = spawn(vuskBin(), ['app-server', '--listen', `127.0.0.1:${API_PORT}`], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let exited = false;
  direct.once('exit', () => (exited = true));
  direct.stderr?.resume();
  if ((await healthy(3000)) && !exited) {
    return {
      mode: 'listen',
      close: async () => {
        await stop(direct);
        await new Promise((r) => page.close(r));
      },
    };
  }
  await stop(direct);
  const relay = await startRelay(env);
  return {
    mode: 'relay',
    close: async () => {
      await relay.close();
      await new Promise((r) => page.close(r));
    },
  };
}

function stop(p: ChildProcess): Promise<void> {
  if (p.exitCode !== null || p.signalCode !== null) return Promise.resolve();
  return new Promise((r) => {
    p.once('exit', () => r());
    p.kill('SIGTERM');
    setTimeout(() => p.kill('SIGKILL'), 5000).unref();
  });
}

// ---- the relay -------------------------------------------------------------

interface Pending {
  resolve(v: unknown): void;
  reject(e: { code: string }): void;
}

async function startRelay(env: NodeJS.ProcessEnv) {
  const child = spawn(vuskBin(), ['app-server'], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  child.stderr.resume();
  let next = 1;
  const pending = new Map<number, Pending>();
  const streams = new Map<string, Set<(ev: Record<string, unknown>) => void>>();
  createInterface({ input: child.stdout }).on('line', (line) => {
    let m: Record<string, unknown>;
    try {
      m = JSON.parse(line);
    } catch {
      return;
    }
    if (m.method === 'event' && m.params) {
      const ev = m.params as Record<string, unknown>;
      for (const h of streams.get(String(ev.turn_id)) ?? []) h(ev);
      return;
    }
    const p = pending.get(m.id as number);
    if (!p) return;
    pending.delete(m.id as number);
    if (m.error) p.reject({ code: String((m.error as { code?: string }).code ?? 'internal') });
    else p.resolve(m.result);
  });
  const rpc = (method: string, params: Record<string, unknown> = {}) =>
    new Promise<unknown>((resolve, reject) => {
      const id = next++;
      pending.set(id, { resolve, reject });
      child.stdin.write(JSON.stringify({ id, method, params }) + '\n');
    });

  const status: Record<string, number> = { not_found: 404, invalid_request: 400, thread_busy: 409, unauthorized: 401 };
  const srv = http.createServer(async (req, res) => {
    const cors = {
      'Access-Control-Allow-Origin': req.headers.origin ?? '*',
      'Access-Control-Allow-Methods': 'GET, POST, PUT, PATCH, DELETE, OPTIONS',
      'Access-Control-Allow-Headers': 'Content-Type, Authorization',
    };
    if (req.method === 'OPTIONS') return void res.writeHead(204, cors).end();
    const url = new URL(req.url ?? '/', 'http://x');
    const parts = url.pathname.split('/').filter(Boolean).map(decodeURIComponent);
    let body: Record<string, unknown> = {};
    const chunks: Buffer[] = [];
    for await (const c of req) chunks.push(c as Buffer);
    if (chunks.length) body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    const json = (code: number, v: unknown) => {
      res.writeHead(code, { ...cors, 'Content-Type': 'application/json' });
      res.end(v === undefined ? '' : JSON.stringify(v));
    };
    const answer = async (p: Promise<unknown>, wrap?: (r: unknown) => unknown) => {
      try {
        const r = await p;
        json(200, wrap ? wrap(r) : r);
      } catch (e) {
        const code = (e as { code?: string }).code ?? 'internal';
        json(status[code] ?? 500, { error: { code } });
      }
    };
    const m = req.method;
    const [v1, kind, id, sub] = parts;
    if (url.pathname === '/healthz') return json(200, { ok: true });
    if (v1 !== 'v1') return json(404, { error: { code: 'not_found' } });
    if (kind === 'threads' && !id && m === 'GET') return answer(rpc('thread/list'));
    if (kind === 'threads' && !id && m === 'POST') return answer(rpc('thread/start', body));
    if (kind === 'threads' && id && sub === 'agents') return answer(rpc('thread/agents', { id }));
    if (kind === 'threads' && id && sub === 'turns' && m === 'POST') return answer(rpc('turn/start', { id, ...body }));
    if (kind === 'threads' && id && !sub && m === 'GET') return answer(rpc('thread/read', { id }));
    if (kind === 'threads' && id && !sub && m === 'DELETE') return answer(rpc('thread/delete', { id }));
    if (kind === 'threads' && id && !sub && m === 'PATCH') {
      const steps: Promise<unknown>[] = [];
      if (typeof body.title === 'string') steps.push(rpc('thread/rename', { id, title: body.title }));
      if (typeof body.project_id === 'string') steps.push(rpc('thread/move', { id, project_id: body.project_id }));
      return answer(Promise.all(steps), () => ({}));
    }
    if (kind === 'projects' && !id && m === 'GET') return answer(rpc('project/list'));
    if (kind === 'projects' && !id && m === 'POST') return answer(rpc('project/create', body));
    if (kind === 'projects' && id && m === 'PATCH') return answer(rpc('project/rename', { id, ...body }));
    if (kind === 'projects' && id && m === 'DELETE') return answer(rpc('project/delete', { id }));
    if (kind === 'turns' && id && sub === 'interrupt') return answer(rpc('turn/interrupt', { turn_id: id }));
    if (kind === 'turns' && id && sub === 'events') {
      res.writeHead(200, { ...cors, 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
      const since = Number(url.searchParams.get('since') ?? 0);
      let set = streams.get(id);
      if (!set) streams.set(id, (set = new Set()));
      const h = (ev: Record<string, unknown>) => {
        if ((ev.seq as number) <= since) return;
        res.write(`data: ${JSON.stringify(ev)}\n\n`);
        if (ev.type === 'turn.completed') done();
      };
      const done = () => {
        set!.delete(h);
        res.end();
      };
      set.add(h);
      req.on('close', () => set!.delete(h));
      rpc('turn/subscribe', { turn_id: id, since }).catch(() => done());
      return;
    }
    json(404, { error: { code: 'not_found' } });
  });
  await new Promise<void>((ok, fail) => {
    srv.once('error', fail);
    srv.listen(API_PORT, '127.0.0.1', () => ok());
  });
  return {
    close: async () => {
      srv.closeAllConnections();
      await new Promise((r) => srv.close(r));
      child.stdin.end();
      await stop(child);
    },
  };
}

// The stack an end-to-end test drives: the built page served on
// http://localhost:1420 and the real `vusk` with the replay model behind
// http://127.0.0.1:8787. When the binary serves HTTP itself
// (`app-server --listen`) it is used directly; otherwise a small relay
// speaks the HTTP API to the page and the line protocol to
// `vusk app-server` on its standard streams.
import { spawn, type ChildProcess } from 'node:child_process';
import { startRelay } from '../../../scripts/relay.mjs';
import { createReadStream, existsSync, mkdtempSync, statSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve } from 'node:path';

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
  const relay = await startRelay(vuskBin(), env);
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


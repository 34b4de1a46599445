// The stack an end-to-end test drives: the built page served on
// http://localhost:1420 and the real `vusk` with the replay model behind
// http://127.0.0.1:8787. When the binary serves HTTP itself
// (`app-server --listen`) it is used directly; otherwise a small relay
// speaks the HTTP API to the page and the line protocol to
// `vusk app-server` on its standard streams.
//
// `startStack({ remote: true })` runs `vusk` in remote mode instead: the
// test-services program `pelmora-fakes` provides the fake sandbox (real
// bash and git) and the scripted chat service; `stack.fakes.send(...)`
// queues model answers (see `Fakes`).
import { spawn, type ChildProcess } from 'node:child_process';
import { createInterface } from 'node:readline';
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

export function fakesBin(): string {
  const bin = process.env.PELMORA_FAKES_BIN ?? resolve(__dirname, '../../../../build/server/pelmora-fakes');
  if (!existsSync(bin)) throw new Error(`pelmora-fakes binary not found at ${bin} (set PELMORA_FAKES_BIN)`);
  return bin;
}

// Named explicitly (as make does), the binary must be there; otherwise the suites that need it skip.
export const haveFakes = !!process.env.PELMORA_FAKES_BIN || existsSync(resolve(__dirname, '../../../../build/server/pelmora-fakes'));

/** One step of a streamed model answer, as `pelmora-fakes` takes it. */
export type FakeStep = { reasoning: string } | { text: string } | { call: { id: string; name: string; args: Record<string, unknown> } } | { usage: [number, number] } | { pause_ms: number };

export interface Fakes {
  chat: string;
  sandbox: string;
  sandbox_token: string;
  /** One folder per sandbox: each is that sandbox's /workspace. */
  sandbox_root: string;
  hosted: string;
  code: string;
  /** Sends one command and resolves with its answer; an answer with ok false rejects. */
  send(cmd: Record<string, unknown>): Promise<Record<string, unknown>>;
  /** Queues one streamed answer (optionally only for a request whose last message contains `when`). */
  stream(steps: FakeStep[], when?: string): Promise<unknown>;
  close(): Promise<void>;
}

export async function startFakes(): Promise<Fakes> {
  const p = spawn(fakesBin(), [], { stdio: ['pipe', 'pipe', 'pipe'] });
  p.stderr?.resume();
  const lines = createInterface({ input: p.stdout! });
  const waiting: ((line: string) => void)[] = [];
  const early: string[] = [];
  lines.on('line', (l) => {
    const w = waiting.shift();
    if (w) w(l);
    else early.push(l);
  });
  const next = () =>
    new Promise<string>((ok, fail) => {
      const e = early.shift();
      if (e !== undefined) return ok(e);
      const t = setTimeout(() => fail(new Error('pelmora-fakes did not answer')), 10_000);
      waiting.push((l) => {
        clearTimeout(t);
        ok(l);
      });
    });
  const info = JSON.parse(await next());
  let chain: Promise<unknown> = Promise.resolve();
  const send = (cmd: Record<string, unknown>) => {
    const r = chain.then(async () => {
      p.stdin!.write(JSON.stringify(cmd) + '\n');
      const a = JSON.parse(await next()) as Record<string, unknown>;
      if (!a.ok) throw new Error(`pelmora-fakes: ${String(a.error)}`);
      return a;
    });
    chain = r.catch(() => undefined);
    return r;
  };
  return {
    ...info,
    send,
    stream: (steps, when) => send(when ? { stream: steps, when } : { stream: steps }),
    close: () => {
      if (p.exitCode !== null || p.signalCode !== null) return Promise.resolve();
      return new Promise<void>((r) => {
        p.once('exit', () => r());
        p.stdin!.end();
        setTimeout(() => p.kill('SIGKILL'), 5000).unref();
      });
    },
  };
}

export interface Stack {
  mode: 'listen' | 'relay';
  /** The test services, in remote mode only. */
  fakes?: Fakes;
  /** Kills the server mid-work (no clean shutdown) and starts it again (remote mode); `whileDown` runs in between. */
  restart?(whileDown?: () => Promise<void>): Promise<void>;
  close(): Promise<void>;
}

export interface StackOptions {
  /** vusk in remote mode against the fake sandbox and the scripted chat service. */
  remote?: boolean;
}

async function startRemote(page: http.Server): Promise<Stack> {
  const fakes = await startFakes();
  const env = testEnv();
  delete env.PELMORA_REPLAY;
  Object.assign(env, {
    SANDBOX_URL: fakes.sandbox,
    SANDBOX_TOKEN: fakes.sandbox_token,
    PELMORA_SECRET: 'test-secret',
    DEEPSEEK_API_KEY: 'test-key',
    DEEPSEEK_BASE_URL: fakes.chat,
  });
  const spawnVusk = () => {
    const p = spawn(vuskBin(), ['app-server', '--listen', `127.0.0.1:${API_PORT}`], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    p.stderr?.resume();
    return p;
  };
  let vusk = spawnVusk();
  const restart = async (whileDown?: () => Promise<void>) => {
    await new Promise<void>((r) => {
      if (vusk.exitCode !== null || vusk.signalCode !== null) return r();
      vusk.once('exit', () => r());
      vusk.kill('SIGKILL');
    });
    await whileDown?.();
    vusk = spawnVusk();
    if (!(await healthy(5000))) throw new Error('vusk did not come back after the restart');
  };
  const close = async () => {
    await stop(vusk);
    await fakes.close();
    await new Promise((r) => page.close(r));
  };
  if (!(await healthy(5000))) {
    await close();
    throw new Error('vusk in remote mode did not come up');
  }
  return { mode: 'listen', fakes, restart, close };
}

export async function startStack(opts: StackOptions = {}): Promise<Stack> {
  const page = await serveDist();
  if (opts.remote) return startRemote(page);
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

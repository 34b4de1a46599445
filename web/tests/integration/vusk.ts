// Starts the real server binary for the integration tests: replay model, a
// private configuration and home folder, nothing reached but loopback.
import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import type { LineChannel } from '../../src/client-core/rpcTransport';
import type { StoreState, ThreadStore } from '../../src/client-core/threadStore';

export const vuskBin = resolve(process.env.VUSK_BIN ?? join(__dirname, '../../../build/server/vusk'));
// Named explicitly (as make does), the binary must be there; otherwise the tests skip.
export const haveVusk = existsSync(vuskBin) || !!process.env.VUSK_BIN;

export interface Vusk {
  child: ChildProcessWithoutNullStreams;
  stderr: () => string;
  exited: Promise<number | null>;
  stop: () => Promise<void>;
}

export function startVusk(args: string[]): Vusk {
  const home = mkdtempSync(join(tmpdir(), 'pelmora-web-'));
  const child = spawn(vuskBin, ['app-server', ...args], {
    env: {
      PATH: process.env.PATH ?? '/usr/bin:/bin',
      HOME: home,
      XDG_CONFIG_HOME: join(home, 'config'),
      TMPDIR: home,
      PELMORA_REPLAY: '1',
    },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let err = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d: string) => (err += d));
  const exited = new Promise<number | null>((r) => child.on('exit', (code) => r(code)));
  return {
    child,
    stderr: () => err,
    exited,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.stdin.end();
        child.kill('SIGTERM');
        await exited;
      }
      rmSync(home, { recursive: true, force: true });
    },
  };
}

/** The child's standard streams as a line channel, as the desktop shell relays them. */
export function childChannel(child: ChildProcessWithoutNullStreams): LineChannel {
  const lines = createInterface({ input: child.stdout });
  const closed: (() => void)[] = [];
  lines.on('close', () => closed.forEach((h) => h()));
  return {
    send(line) {
      return new Promise<void>((ok, fail) => {
        if (!child.stdin.writable) return fail(new Error('agent is not running'));
        child.stdin.write(line + '\n', (e) => (e ? fail(e) : ok()));
      });
    },
    listen(handler) {
      lines.on('line', (l) => {
        const t = l.trim();
        if (t) handler(t);
      });
    },
    onClosed(h) {
      closed.push(h);
    },
  };
}

export async function freePort(): Promise<number> {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.once('error', fail);
    s.listen(0, '127.0.0.1', () => {
      const port = (s.address() as { port: number }).port;
      s.close(() => ok(port));
    });
  });
}

/** Resolves with the first store state that satisfies `pred` (or fails after `ms`). */
export function until(store: ThreadStore, pred: (s: StoreState) => boolean, ms = 45_000): Promise<StoreState> {
  return new Promise((ok, fail) => {
    const check = () => {
      const s = store.getSnapshot();
      if (pred(s)) {
        stop();
        clearTimeout(timer);
        ok(s);
      }
    };
    const stop = store.subscribe(check);
    const timer = setTimeout(() => {
      stop();
      fail(new Error('store never reached the expected state'));
    }, ms);
    check();
  });
}

export const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

// The files tab in a browser against the real server in remote mode: vusk
// with the fake remote sandbox and the scripted fake chat service
// (pelmora-fakes). The agent writes a file; the tab lists the folder, opens
// the file, edits it, saves it, and the sandbox's file on disk changes.
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import type http from 'node:http';
import type { BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { ARTIFACTS, launch } from './support/browser';
import { PAGE_URL, serveDist } from './support/stack';

const vusk = resolve(process.env.VUSK_BIN ?? join(__dirname, '../../../build/server/vusk'));
const fakesBin = resolve(process.env.FAKES_BIN ?? join(dirname(vusk), 'pelmora-fakes'));
const ready = existsSync(vusk) && existsSync(fakesBin) && existsSync(process.env.CHROMIUM ?? '/usr/bin/chromium');

interface Fakes {
  chat: string;
  sandbox: string;
  sandbox_token: string;
  sandbox_root: string;
}

/** pelmora-fakes: the first stdout line names the services; later lines answer commands. */
class FakeServices {
  info!: Fakes;
  private answers: ((line: string) => void)[] = [];
  constructor(private child: ChildProcess) {}
  static async start(): Promise<FakeServices> {
    const child = spawn(fakesBin, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    const f = new FakeServices(child);
    const lines = createInterface({ input: child.stdout! });
    const first = new Promise<string>((ok) => lines.once('line', ok));
    f.info = JSON.parse(await first) as Fakes;
    lines.on('line', (l) => f.answers.shift()?.(l));
    return f;
  }
  command(cmd: unknown): Promise<{ ok: boolean; error?: string }> {
    return new Promise((ok) => {
      this.answers.push((l) => ok(JSON.parse(l)));
      this.child.stdin!.write(JSON.stringify(cmd) + '\n');
    });
  }
  stop(): Promise<void> {
    return stopChild(this.child);
  }
}

function stopChild(p: ChildProcess): Promise<void> {
  if (p.exitCode !== null || p.signalCode !== null) return Promise.resolve();
  return new Promise((r) => {
    p.once('exit', () => r());
    p.kill('SIGTERM');
    setTimeout(() => p.kill('SIGKILL'), 5000).unref();
  });
}

async function healthy(ms: number): Promise<boolean> {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    try {
      if ((await fetch('http://127.0.0.1:8787/healthz')).ok) return true;
    } catch {
      // not up yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  return false;
}

let fakes: FakeServices;
let server: ChildProcess;
let pageServer: http.Server;
let ctx: BrowserContext;
let page: Page;

beforeAll(async () => {
  if (!ready) return;
  mkdirSync(ARTIFACTS, { recursive: true });
  fakes = await FakeServices.start();
  const home = mkdtempSync(join(tmpdir(), 'pm-files-e2e-'));
  const env: NodeJS.ProcessEnv = {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    TMPDIR: home,
    SANDBOX_URL: fakes.info.sandbox,
    SANDBOX_TOKEN: fakes.info.sandbox_token,
    PELMORA_SECRET: 'test-secret',
    DEEPSEEK_API_KEY: 'test-key',
    DEEPSEEK_BASE_URL: fakes.info.chat,
  };
  server = spawn(vusk, ['app-server', '--listen', '127.0.0.1:8787'], { env, stdio: ['ignore', 'ignore', 'inherit'] });
  if (!(await healthy(10_000))) throw new Error('vusk did not come up on 127.0.0.1:8787');
  pageServer = await serveDist();
  ctx = await launch();
  page = ctx.pages()[0] ?? (await ctx.newPage());
  page.on('dialog', (d) => void d.accept());
});

afterAll(async () => {
  await ctx?.close();
  if (server) await stopChild(server);
  await fakes?.stop();
  if (pageServer) await new Promise((r) => pageServer.close(r));
});

/** The sandbox folder of the only thread (each sandbox is one folder under the root). */
function sandboxFile(rel: string): string {
  const dirs = readdirSync(fakes.info.sandbox_root);
  expect(dirs.length).toBe(1);
  return join(fakes.info.sandbox_root, dirs[0], rel);
}

async function openFilesTab(p: Page) {
  if (!(await p.getByTestId('bench').isVisible().catch(() => false))) await p.getByTestId('bench-toggle').click();
  const tab = p.getByTestId('tab-files');
  if (await tab.count()) return tab.click();
  await p.getByTestId('bench-new-tab').click();
  await p.getByTestId('card-files').click();
}

describe.skipIf(!ready)('files tab against the remote sandbox', () => {
  it('lists the folder, opens a file, edits, saves, and the file on disk changed', async () => {
    // The agent writes two files: one turn with two tool calls, then "Done.".
    const r = await fakes.command({
      stream: [
        { call: { id: 'call_1', name: 'write_file', args: { path: 'notes/hello.txt', content: 'hello\nworld\n' } } },
      ],
    });
    expect(r.ok).toBe(true);
    await page.goto(PAGE_URL);
    await page.locator('#pm-composer').fill('Write a greeting');
    await page.locator('#pm-composer').press('Enter');
    await page.locator('[data-testid=turn][data-status=completed]').waitFor({ timeout: 30_000 });
    expect(readFileSync(sandboxFile('notes/hello.txt'), 'utf8')).toBe('hello\nworld\n');

    await openFilesTab(page);
    const tree = page.getByTestId('file-tree');
    await tree.waitFor();
    await tree.locator('[data-testid=tree-dir][data-path="notes"]').click();
    const row = tree.locator('[data-testid=tree-file][data-path="notes/hello.txt"]');
    await row.waitFor();
    // Changed by the agent: marked in the tree.
    await row.getByTestId('changed-dot').waitFor();
    await row.click();

    const view = page.getByTestId('file-view');
    await view.locator('.cm-editor').waitFor();
    await expect(view.getByTestId('file-lines').textContent()).resolves.toBe('2 lines');
    await page.screenshot({ path: join(ARTIFACTS, 'files-open.png') });

    // Type at the end of the document and save with Ctrl+S.
    await view.locator('.cm-content').click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type('from the editor\n');
    await view.getByTestId('unsaved-dot').waitFor();
    await expect(view.getByTestId('file-lines').textContent()).resolves.toBe('3 lines');
    await page.screenshot({ path: join(ARTIFACTS, 'files-edited.png') });
    await page.keyboard.press('Control+s');
    await view.getByTestId('unsaved-dot').waitFor({ state: 'detached' });
    expect(readFileSync(sandboxFile('notes/hello.txt'), 'utf8')).toBe('hello\nworld\nfrom the editor\n');

    // The agent's change is offered as its diff.
    await view.getByRole('radio', { name: 'Changes' }).click();
    await view.getByTestId('compact-diff').waitFor();
    await page.screenshot({ path: join(ARTIFACTS, 'files-saved-diff.png') });
  });
});

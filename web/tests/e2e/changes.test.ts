// The changes tab in a browser against the real server: with the replay
// model (the conversation's own edit records, since that server has no git
// review), and with the fake remote sandbox (real git, checkpoints, staging
// and committing) driven by a scripted model that calls write_file.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import type { BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it, onTestFailed } from 'vitest';
import { haveVusk, vuskBin as vuskPath } from '../integration/vusk';
import { ARTIFACTS, launch } from './support/browser';
import { PAGE_URL, serveDist, startStack, vuskBin, type Stack } from './support/stack';

const ready = haveVusk && existsSync(process.env.CHROMIUM ?? '/usr/bin/chromium');

const shot = (page: Page, name: string) => page.screenshot({ path: join(ARTIFACTS, name) });
const composer = (page: Page) => page.locator('#pm-composer');
async function send(page: Page, text: string) {
  await composer(page).fill(text);
  await composer(page).press('Enter');
}

/** Opens the fold of the newest turn and clicks its file change for `path`. */
async function openChangeOf(page: Page, path: string) {
  const turn = page.locator('[data-testid=turn]').last();
  await page.waitForTimeout(1000); // the finished turn folds 700 ms after its end
  const change = turn.getByTestId('file-change').filter({ hasText: path });
  if (!(await change.isVisible())) {
    await turn.getByTestId('fold-header').click();
    await page.waitForTimeout(400);
    if (!(await change.isVisible())) await turn.getByTestId('work-group').getByRole('button').first().click();
  }
  await change.waitFor({ state: 'visible' });
  await change.click();
  await page.getByTestId('changes-tab').waitFor();
}

const section = (page: Page, path: string) => page.locator(`[data-testid=changes-file][data-path="${path}"]`);

describe.skipIf(!ready)('changes tab with the replay model', () => {
  let stack: Stack;
  let ctx: BrowserContext;
  let page: Page;

  beforeAll(async () => {
    mkdirSync(ARTIFACTS, { recursive: true });
    stack = await startStack();
    ctx = await launch();
    page = ctx.pages()[0] ?? (await ctx.newPage());
  });
  afterAll(async () => {
    await ctx?.close();
    await stack?.close();
  });

  it("opens the turn's file change as a diff, in split and in unified layout", async () => {
    await page.goto(PAGE_URL);
    await send(page, 'Add a heading to the page');
    await page.locator('[data-testid=turn][data-status=completed]').waitFor({ timeout: 20_000 });
    await openChangeOf(page, 'app/page.tsx');
    // No git review on this server: the turn's own edit record stands in.
    const file = section(page, 'app/page.tsx');
    await file.getByTestId('diff-view').waitFor();
    await expect(page.getByText("Couldn't load changes").count()).resolves.toBe(0);
    await expect(page.getByTestId('changes-source').textContent()).resolves.toBe('Last turn');
    await expect(file.getByTestId('count-badge').textContent()).resolves.toMatch(/^\+1/);

    const layout = () => file.getByTestId('diff-view').getAttribute('data-layout');
    const switchTo = async (want: string) => {
      for (let i = 0; i < 3 && (await layout()) !== want; i++) await page.getByTestId('layout-switch').click();
      await expect(layout()).resolves.toBe(want);
    };
    await switchTo('split');
    // Split: four cells a row; the added line faces a hatched cell or its removed partner.
    const added = file.locator('td[data-kind=add]').first();
    await expect(added.getAttribute('data-side')).resolves.toBe('new');
    await expect(file.locator('tr').first().locator('td').count()).resolves.toBeGreaterThanOrEqual(3);
    await shot(page, 'changes-split.png');
    await switchTo('unified');
    await expect(file.locator('tr').first().locator('td').count()).resolves.toBe(3);
    await expect(file.locator('td[data-kind=add]').count()).resolves.toBeGreaterThan(0);
    await shot(page, 'changes-unified.png');
  });
});

// --- The fake remote sandbox -------------------------------------------------

const fakesBin = process.env.PELMORA_FAKES_BIN ?? join(dirname(vuskPath), 'pelmora-fakes');
const sandboxReady = ready && existsSync(fakesBin) && existsSync('/usr/bin/bwrap');

interface Fakes {
  info: { chat: string; sandbox: string; sandbox_token: string; sandbox_root: string };
  send(cmd: object): Promise<{ ok: boolean; [k: string]: unknown }>;
  close(): Promise<void>;
}

async function startFakes(): Promise<Fakes> {
  const child = spawn(fakesBin, [], { stdio: ['pipe', 'pipe', 'ignore'] });
  const lines = createInterface({ input: child.stdout! });
  const waiting: ((l: string) => void)[] = [];
  lines.on('line', (l) => waiting.shift()?.(l));
  const next = () => new Promise<string>((r) => waiting.push(r));
  const info = JSON.parse(await next());
  return {
    info,
    send: async (cmd) => {
      const answer = next();
      child.stdin!.write(JSON.stringify(cmd) + '\n');
      return JSON.parse(await answer);
    },
    close: () => stopChild(child),
  };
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

describe.skipIf(!sandboxReady)('changes tab with the fake remote sandbox', () => {
  let serverLog = '';
  let fakes: Fakes;
  let vusk: ChildProcess;
  let pageServer: http.Server;
  let ctx: BrowserContext;
  let page: Page;

  beforeAll(async () => {
    mkdirSync(ARTIFACTS, { recursive: true });
    fakes = await startFakes();
    const home = mkdtempSync(join(tmpdir(), 'pm-e2e-sandbox-'));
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
    vusk = spawn(vuskBin(), ['app-server', '--listen', '127.0.0.1:8787'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    vusk.stderr!.on('data', (b: Buffer) => (serverLog = (serverLog + b.toString()).slice(-8000)));
    if (!(await healthy(5000))) throw new Error('vusk did not come up in remote mode');
    pageServer = await serveDist();
    ctx = await launch();
    page = ctx.pages()[0] ?? (await ctx.newPage());
  });
  afterAll(async () => {
    await ctx?.close();
    if (pageServer) await new Promise((r) => pageServer.close(r));
    if (vusk) await stopChild(vusk);
    await fakes?.close();
  });

  const sandboxGit = (...args: string[]) => {
    const root = fakes.info.sandbox_root;
    const [dir] = readdirSync(root);
    return execFileSync('git', ['-c', 'safe.directory=*', '-C', join(root, dir), ...args], { encoding: 'utf8' });
  };

  it("shows the turn's checkpoint diff, stages a file and commits it", async () => {
    onTestFailed(() => console.log(`vusk log (end):\n${serverLog}`));
    await expect(
      fakes.send({ stream: [{ text: 'Writing the notes.' }, { call: { id: 'call_1', name: 'write_file', args: { path: 'notes.txt', content: 'one\ntwo\nthree\n' } } }] }),
    ).resolves.toMatchObject({ ok: true });
    await fakes.send({ stream: [{ text: 'I wrote notes.txt.' }] });
    const diffs: string[] = [];
    page.on('response', (r) => {
      if (r.url().includes('/git/diff')) diffs.push(`${r.status()} ${new URL(r.url()).search}`);
    });
    await page.goto(PAGE_URL);
    await send(page, 'Write the notes');
    await page.locator('[data-testid=turn][data-status=completed]').waitFor({ timeout: 30_000 });
    await openChangeOf(page, 'notes.txt');

    // The turn's checkpoint against the working tree, from git.
    const file = section(page, 'notes.txt');
    await file.getByTestId('diff-view').waitFor();
    await expect(file.getByText('Added').count()).resolves.toBe(1);
    await expect(file.getByTestId('count-badge').textContent()).resolves.toBe('+3');
    expect(diffs.some((d) => d.startsWith('200 ?mode=turn&ref='))).toBe(true);
    await page.getByRole('button', { name: 'More actions' }).waitFor(); // git review of a repository
    await shot(page, 'changes-checkpoint.png');

    // Uncommitted: the new file; stage it.
    const pick = async (name: string) => {
      await page.getByRole('button', { name: 'Choose changes' }).click();
      await page.getByRole('menuitemcheckbox', { name, exact: true }).click();
      await expect(page.getByTestId('changes-source').textContent()).resolves.toBe(name);
    };
    await pick('Uncommitted');
    await Promise.all([page.waitForResponse((r) => r.url().includes('/git/stage') && r.status() === 204), file.getByTestId('stage-file').click()]);
    await pick('Staged');
    await section(page, 'notes.txt').getByTestId('stage-file').waitFor();
    await expect(section(page, 'notes.txt').getByTestId('stage-file').textContent()).resolves.toBe('Unstage');
    expect(sandboxGit('diff', '--cached', '--name-only').trim()).toBe('notes.txt');

    // Commit the staged change.
    page.once('dialog', (d) => {
      expect(d.message()).toBe('Commit message');
      void d.accept('Add the notes');
    });
    await page.getByRole('button', { name: 'More actions' }).click();
    await page.getByRole('menuitem', { name: 'Commit staged changes…' }).click();
    await page
      .getByTestId('changes-status')
      .filter({ hasText: /^Committed [0-9a-f]{7}$/ })
      .waitFor();
    const sha = (await page.getByTestId('changes-status').textContent())!.slice('Committed '.length);
    await page.getByText('No staged changes').waitFor();
    await shot(page, 'changes-committed.png');

    expect(sandboxGit('log', '-1', '--format=%s %H').trim()).toMatch(new RegExp(`^Add the notes ${sha}`));
    expect(sandboxGit('show', '--name-only', '--format=', 'HEAD').trim()).toBe('notes.txt');
    expect(sandboxGit('status', '--porcelain').trim()).toBe('');
  });
});

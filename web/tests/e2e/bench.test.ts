// The workspace panel in a browser against the real server in remote mode:
// the fake sandbox (real bash and git) and the scripted chat service. The
// replay model shows no files, so the artifact comes from a scripted
// write_file and show_file turn.
import { existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { haveVusk } from '../integration/vusk';
import { ARTIFACTS, launch } from './support/browser';
import { haveFakes, PAGE_URL, startStack, type Stack } from './support/stack';

let stack: Stack;
let ctx: BrowserContext;
let page: Page;

const ready = haveVusk && haveFakes && existsSync(process.env.CHROMIUM ?? '/usr/bin/chromium');

beforeAll(async () => {
  if (!ready) return;
  mkdirSync(ARTIFACTS, { recursive: true });
  stack = await startStack({ remote: true });
  ctx = await launch();
  page = ctx.pages()[0] ?? (await ctx.newPage());
});

afterAll(async () => {
  await ctx?.close();
  await stack?.close();
});

const HTML = '<!doctype html><html><head><title>Hello</title></head><body><h1>Hello artifact</h1><script>document.body.dataset.ran = "yes"</script></body></html>';

describe.skipIf(!ready)('workspace panel in a browser', () => {
  it('an artifact card opens its tab, where the page runs in a sandboxed frame', async () => {
    const fakes = stack.fakes!;
    await fakes.stream([{ text: 'Writing the page.' }, { call: { id: 'call_1', name: 'write_file', args: { path: 'site/hello.html', content: HTML } } }]);
    await fakes.stream([{ call: { id: 'call_2', name: 'show_file', args: { path: 'site/hello.html', title: 'Hello page' } } }]);
    await fakes.stream([{ text: 'Here is the page.' }]);

    await page.goto(PAGE_URL);
    await page.locator('#pm-composer').fill('Make a hello page');
    await page.locator('#pm-composer').press('Enter');
    const card = page.getByTestId('artifact-card');
    await card.waitFor({ timeout: 30_000 });
    await page.locator('[data-testid=turn][data-status=completed]').waitFor({ timeout: 30_000 });
    // The card's own stage shows the page too.
    await expect(card.getAttribute('data-kind')).resolves.toBe('html');
    await card.frameLocator('iframe').getByText('Hello artifact').waitFor();

    // The announced artifact opened its tab by itself; close the panel, then open it from the card.
    const bench = page.getByTestId('bench');
    await page.getByTestId('tab-artifact').waitFor();
    await page.getByTestId('bench-close').click();
    await bench.waitFor({ state: 'hidden' });
    await page.getByTestId('artifact-open').click();
    await bench.waitFor();
    const tab = page.getByTestId('tab-artifact');
    await expect(tab.textContent()).resolves.toBe('Hello page');
    await expect(tab.getAttribute('aria-selected')).resolves.toBe('true');
    const viewer = page.getByTestId('artifact-viewer');
    await expect(viewer.textContent()).resolves.toContain('site/hello.html');
    const frame = viewer.locator('iframe');
    await expect(frame.getAttribute('sandbox')).resolves.not.toContain('allow-same-origin');
    await viewer.frameLocator('iframe').getByText('Hello artifact').waitFor();
    // Its script ran, inside the frame.
    await viewer.frameLocator('iframe').locator('body[data-ran=yes]').waitFor();
    await page.screenshot({ path: join(ARTIFACTS, 'bench-artifact.png') });

    // The artifacts grid lists it and opens the same tab.
    await page.getByTestId('bench-new-tab').click();
    await page.getByTestId('card-artifacts').click();
    await page.getByTestId('artifact-tile').first().click();
    await expect(page.getByTestId('tab-artifact').getAttribute('aria-selected')).resolves.toBe('true');
  });

  it('the terminal tab runs `echo hi` in the sandbox and shows `hi`', async () => {
    await page.getByTestId('bench-new-tab').click();
    await page.getByTestId('new-tab').waitFor();
    await page.waitForTimeout(400); // the entrance animations
    await page.screenshot({ path: join(ARTIFACTS, 'bench-new-tab.png') });
    await page.getByTestId('card-terminal').click();
    const status = page.getByTestId('terminal-status');
    await page.locator('[data-testid=terminal-status][data-status=open]').waitFor({ timeout: 20_000 });
    await expect(status.isVisible()).resolves.toBe(true);
    await page.locator('[data-testid=terminal-shell] .xterm').click();
    await page.keyboard.type('echo hi\n');
    await page.waitForFunction(() => [...document.querySelectorAll('[data-testid=terminal-shell] .xterm-rows > div')].some((r) => r.textContent?.trim() === 'hi'), undefined, { timeout: 15_000 });
    await page.screenshot({ path: join(ARTIFACTS, 'bench-terminal.png') });
    // Ctrl+Shift+C copies the selected output (the clipboard is recorded in the page).
    await page.evaluate(() => {
      const w = window as unknown as { copied?: string };
      Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (t: string) => void (w.copied = t) } });
    });
    // A double click on the word "hi" selects it.
    const at = await page.evaluate(() => {
      const row = [...document.querySelectorAll('[data-testid=terminal-shell] .xterm-rows > div')].find((r) => r.textContent?.trim() === 'hi')!;
      const box = row.getBoundingClientRect();
      const cell = (document.querySelector('[data-testid=terminal-shell] .xterm-screen') as HTMLElement).getBoundingClientRect().width / 80;
      return { x: box.left + Math.max(2, Math.min(cell, 8)), y: box.top + box.height / 2 };
    });
    await page.mouse.dblclick(at.x, at.y);
    await page.keyboard.press('Control+Shift+C');
    await page.waitForFunction(() => (window as unknown as { copied?: string }).copied === 'hi', undefined, { timeout: 15_000 });
    // The agent's commands are one click away; the shell stays connected.
    await page.getByRole('radio', { name: /Agent commands/ }).click();
    await page.getByRole('radio', { name: 'Shell' }).click();
    await expect(status.getAttribute('data-status')).resolves.toBe('open');
    // Closing and reopening the panel keeps the connection and its output.
    await page.getByTestId('bench-close').click();
    // The pane folds to no width; its content stays mounted behind it.
    await page.locator('[data-testid=bench-toggle][aria-pressed=false]').waitFor();
    await page.waitForFunction(() => (document.querySelector('aside[data-side=right]') as HTMLElement | null)?.offsetWidth === 0);
    await page.getByTestId('bench-toggle').click();
    await page.locator('[data-testid=bench-toggle][aria-pressed=true]').waitFor();
    await expect(status.getAttribute('data-status')).resolves.toBe('open');
    await expect(page.locator('[data-testid=terminal-shell] .xterm-rows').textContent()).resolves.toContain('echo hi');
  });

  it('after a server restart, Reconnect says why the terminal cannot connect', async () => {
    await stack.restart!();
    const status = page.getByTestId('terminal-status');
    await page.locator('[data-testid=terminal-status][data-status=closed]').waitFor({ timeout: 30_000 });
    await status.getByRole('button', { name: 'Reconnect' }).click();
    await page.locator('[data-testid=terminal-status][data-status=error]').waitFor({ timeout: 30_000 });
    await expect(status.getByTestId('terminal-reason').textContent()).resolves.toBe('Could not connect the terminal: the server no longer has this conversation');
    await page.screenshot({ path: join(ARTIFACTS, 'bench-terminal-gone.png') });
  });

  it('maximizes the panel over the conversation and restores it', async () => {
    await page.getByTestId('bench-maximize').click();
    await page.locator('main[data-scene]').waitFor({ state: 'hidden' });
    const box = await page.getByTestId('bench').boundingBox();
    expect(box!.width).toBeGreaterThan(900);
    await page.getByTestId('tab-artifact').click();
    await page.getByTestId('artifact-viewer').frameLocator('iframe').getByText('Hello artifact').waitFor();
    await page.waitForTimeout(400); // the entrance animations
    await page.screenshot({ path: join(ARTIFACTS, 'bench-maximized.png') });
    await page.getByTestId('bench-maximize').click();
    await page.locator('main[data-scene]').waitFor();
    expect((await page.getByTestId('bench').boundingBox())!.width).toBeLessThan(600);
  });
});

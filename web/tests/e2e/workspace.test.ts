// The main road in a browser against the real server with the replay model.
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { existsSync } from 'node:fs';
import { haveVusk } from '../integration/vusk';
import { useSession } from './support/session';
import { ARTIFACTS } from './support/browser';
import { PAGE_URL, type Stack } from './support/stack';

let stack: Stack;
let page: Page;

const ready = haveVusk && existsSync(process.env.CHROMIUM ?? '/usr/bin/chromium');

useSession(ready, {}, (s) => {
  ({ stack, page } = s);
  console.log(`e2e: server mode ${stack.mode}`);
});

const composer = () => page.locator('#pm-composer');
const send = async (text: string) => {
  await composer().fill(text);
  await composer().press('Enter');
};
const threadId = () => new URL(page.url()).searchParams.get('t');

describe.skipIf(!ready)('workspace in a browser', () => {
  it('opens on the home screen', async () => {
    await page.goto(PAGE_URL);
    await page.getByText('What should we build?').waitFor();
    await expect(composer().getAttribute('placeholder')).resolves.toBe('Ask Pelmora to build, fix or explain anything');
    await page.screenshot({ path: join(ARTIFACTS, 'home.png') });
  });

  it('streams a turn live and folds it into "Worked for ..." with the command and file change inside', async () => {
    await send('Add a heading to the page');
    const header = page.getByTestId('fold-header').first();
    // Live: the header names the current activity while the turn runs.
    await page.locator('[data-testid=turn][data-status=running]').waitFor();
    await expect(header.textContent()).resolves.toMatch(/Working|Thinking|Running commands|Editing files|Searching|Writing/);
    await page.locator('[data-testid=turn][data-status=completed]').waitFor({ timeout: 20_000 });
    await page.waitForFunction(() => /Worked for \d/.test(document.querySelector('[data-testid=fold-header]')?.textContent ?? ''));
    expect(threadId()).toMatch(/^[0-9a-f-]{36}$/);
    await expect(page.getByTestId('agent-message').last().textContent()).resolves.toContain('Done. I added a heading');
    // Folded 700 ms after the end; opening the fold shows the work summary,
    // and opening that the command and the file change.
    await page.getByTestId('command').first().waitFor({ state: 'hidden' });
    await header.click();
    await page.getByTestId('work-group').filter({ hasText: 'Ran a command, edited a file, searched once' }).getByRole('button').first().click();
    await page.getByTestId('command').filter({ hasText: 'ls' }).waitFor({ state: 'visible' });
    await page.getByTestId('file-change').filter({ hasText: 'app/page.tsx' }).waitFor({ state: 'visible' });
    await expect(page.getByTestId('file-change').first().textContent()).resolves.toContain('+1');
    await page.getByTestId('usage-footer').waitFor({ state: 'visible' });
    await page.waitForTimeout(400); // let the fold animation settle for the picture
    await page.screenshot({ path: join(ARTIFACTS, 'finished-turn.png') });
  });

  it('switches to plan mode with Shift+Tab and back through the chip', async () => {
    await composer().focus();
    await composer().press('Shift+Tab');
    await expect(page.getByTestId('composer').getAttribute('data-mode')).resolves.toBe('plan');
    await page.getByTestId('mode-chip').waitFor();
    await composer().press('Shift+Tab');
    await expect(page.getByTestId('composer').getAttribute('data-mode')).resolves.toBe('ask');
    await page.getByTestId('mode-chip').click();
    await expect(page.getByTestId('composer').getAttribute('data-mode')).resolves.toBe('build');
  });

  it('reloads onto the same thread through the address', async () => {
    const id = threadId();
    await page.reload();
    await page.getByTestId('fold-header').first().waitFor();
    expect(threadId()).toBe(id);
    await expect(page.getByTestId('fold-header').first().textContent()).resolves.toMatch(/Worked for/);
    // Reloaded, the finished work is summarised behind one toggle.
    await page.getByTestId('fold-header').first().click();
    await page.getByTestId('work-group').filter({ hasText: 'Ran a command, edited a file, searched once' }).getByRole('button').first().click();
    await page.getByTestId('file-change').filter({ hasText: 'app/page.tsx' }).waitFor({ state: 'visible' });
  });

  it('renames and deletes a chat from the sidebar', async () => {
    const id = threadId()!;
    const row = page.locator(`[data-testid=chat-row][data-thread-id="${id}"]`);
    await row.hover();
    await row.getByTestId('chat-menu').click();
    await page.getByRole('menuitem', { name: 'Rename' }).click();
    await page.getByTestId('inline-field').fill('Heading work');
    await page.getByTestId('inline-field').press('Enter');
    await row.getByText('Heading work').waitFor();
    await page.getByTestId('thread-title').filter({ hasText: 'Heading work' }).waitFor();

    await row.hover();
    await row.getByTestId('chat-menu').click();
    await page.getByRole('menuitem', { name: 'Delete' }).click(); // the OK/Cancel question is accepted
    await row.waitFor({ state: 'detached' });
    await page.getByText('What should we build?').waitFor();
    expect(threadId()).toBeNull();
  });

  it('creates a project and starts a chat in it', async () => {
    await page.getByTestId('new-project').click();
    await page.getByPlaceholder('Project name').fill('Website');
    await page.getByPlaceholder('Project name').press('Enter');
    const project = page.getByTestId('project-row').filter({ hasText: 'Website' });
    await project.waitFor();
    await page.locator('header').getByText('Website').waitFor(); // the new chat belongs to it
    await send('Start the landing page');
    await page.locator('[data-testid=turn][data-status=completed]').waitFor({ timeout: 20_000 });
    await project.getByTestId('chat-row').first().waitFor();
    const id = threadId();
    await expect(project.getByTestId('chat-row').first().getAttribute('data-thread-id')).resolves.toBe(id);
  });

  it('interrupts a running turn', async () => {
    await send('Another change please');
    await page.getByTestId('stop').click();
    await page.getByTestId('turn-status').filter({ hasText: 'Stopped' }).waitFor({ timeout: 20_000 });
    await expect(page.locator('[data-testid=turn]').last().getAttribute('data-status')).resolves.toBe('interrupted');
    await page.getByTestId('send').waitFor();
  });

  it('keeps theme and mode after a reload', async () => {
    await page.getByTestId('account-button').click();
    await page.getByTestId('open-settings').click();
    await page.getByTestId('settings-appearance').click();
    await page.getByTestId('mode-light').click();
    await page.getByTestId('theme-picker').click();
    await page.getByPlaceholder('Search themes').fill('nord');
    await page.locator('[data-option=nord]').click();
    const applied = () =>
      page.evaluate(() => ({
        mode: document.documentElement.getAttribute('data-mode'),
        bg: getComputedStyle(document.documentElement).getPropertyValue('--pm-bg').trim(),
        body: getComputedStyle(document.body).backgroundColor,
      }));
    await expect(applied()).resolves.toEqual({ mode: 'light', bg: '#eceff4', body: 'rgb(236, 239, 244)' });
    await page.waitForTimeout(300);
    await page.screenshot({ path: join(ARTIFACTS, 'settings.png') });
    await page.reload();
    await page.getByTestId('composer').waitFor();
    await expect(applied()).resolves.toEqual({ mode: 'light', bg: '#eceff4', body: 'rgb(236, 239, 244)' });
  });

  it('keeps a resized sidebar width after a reload', async () => {
    const width = () => page.getByTestId('sidebar').evaluate((el) => el.getBoundingClientRect().width);
    await expect(width()).resolves.toBe(256);
    const handle = await page.getByTestId('sidebar-handle').boundingBox();
    await page.mouse.move(handle!.x + 0.5, handle!.y + 200);
    await page.mouse.down();
    await page.mouse.move(handle!.x + 60, handle!.y + 200, { steps: 4 });
    await page.mouse.move(handle!.x + 100.5, handle!.y + 200, { steps: 4 });
    await page.mouse.up();
    await expect(width()).resolves.toBe(356);
    await page.reload();
    await page.getByTestId('sidebar').waitFor();
    await expect(width()).resolves.toBe(356);
    await expect(page.evaluate(() => localStorage.getItem('pm_pane_sidebar'))).resolves.toBe('356');
  });
});

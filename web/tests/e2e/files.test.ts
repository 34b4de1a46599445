// The files tab in a browser against the real server in remote mode: vusk
// with the fake remote sandbox and the scripted fake chat service
// (pelmora-fakes). The agent writes a file; the tab lists the folder, opens
// the file, edits it, saves it, and the sandbox's file on disk changes.
import { existsSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { haveVusk } from '../integration/vusk';
import { useSession } from './support/session';
import { ARTIFACTS } from './support/browser';
import { haveFakes, PAGE_URL, type Fakes, type Stack } from './support/stack';

const ready = haveVusk && haveFakes && existsSync(process.env.CHROMIUM ?? '/usr/bin/chromium');

let stack: Stack;
let fakes: Fakes;
let page: Page;

useSession(ready, { remote: true }, (s) => {
  ({ stack, page } = s);
  fakes = stack.fakes!;
});

/** The sandbox folder of the only thread (each sandbox is one folder under the root). */
function sandboxFile(rel: string): string {
  const dirs = readdirSync(fakes.sandbox_root);
  expect(dirs.length).toBe(1);
  return join(fakes.sandbox_root, dirs[0], rel);
}

async function openFilesTab(p: Page) {
  if (
    !(await p
      .getByTestId('bench')
      .isVisible()
      .catch(() => false))
  )
    await p.getByTestId('bench-toggle').click();
  const tab = p.getByTestId('tab-files');
  if (await tab.count()) return tab.click();
  await p.getByTestId('bench-new-tab').click();
  await p.getByTestId('card-files').click();
}

describe.skipIf(!ready)('files tab against the remote sandbox', () => {
  it('lists the folder, opens a file, edits, saves, and the file on disk changed', async () => {
    // The agent writes a file (one tool call, then the default answer "Done.").
    await fakes.stream([{ call: { id: 'call_1', name: 'write_file', args: { path: 'notes/hello.txt', content: 'hello\nworld\n' } } }]);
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

  // Beside the agent and a terminal: the bytes on disk after each step,
  // against what the user typed and what the other writer wrote.
  it('never writes over a change made outside the editor, and keeps every line break nobody edited', async () => {
    const file = sandboxFile('notes/mixed.txt');
    // Written as a terminal would: mixed LF and CRLF lines, a bare CR progress line.
    writeFileSync(file, 'alpha\nbeta\r\ngamma\r\nload 10%\rload 99%\n');
    await page.getByRole('button', { name: 'Refresh' }).click();
    const tree = page.getByTestId('file-tree');
    const row = tree.locator('[data-testid=tree-file][data-path="notes/mixed.txt"]');
    await row.click();
    const view = page.locator('[data-testid=file-view][data-path="notes/mixed.txt"]');
    await view.locator('.cm-editor').waitFor();
    await expect(view.getByTestId('file-lines').textContent()).resolves.toBe('5 lines');

    // A one-character edit on "beta", saved: every other line keeps its own break.
    await view.locator('.cm-line', { hasText: /^beta$/ }).click();
    await page.keyboard.press('End');
    await page.keyboard.type('!');
    await page.keyboard.press('Control+s');
    await view.getByTestId('unsaved-dot').waitFor({ state: 'detached' });
    expect(readFileSync(file, 'latin1')).toBe('alpha\nbeta!\r\ngamma\r\nload 10%\rload 99%\n');

    // The user edits again; meanwhile the terminal rewrites the file.
    await view.locator('.cm-line', { hasText: /^alpha$/ }).click();
    await page.keyboard.press('End');
    await page.keyboard.type(' (mine)');
    await view.getByTestId('unsaved-dot').waitFor();
    writeFileSync(file, 'alpha\nbeta!\r\ngamma (theirs)\r\nload 10%\rload 99%\n');
    await page.keyboard.press('Control+s');
    const notice = view.getByTestId('file-conflict');
    await notice.waitFor();
    expect(await notice.getAttribute('data-kind')).toBe('changed');
    expect(readFileSync(file, 'latin1')).toBe('alpha\nbeta!\r\ngamma (theirs)\r\nload 10%\rload 99%\n');
    await page.screenshot({ path: join(ARTIFACTS, 'files-conflict.png') });
    await view.getByTestId('conflict-compare').click();
    await view.getByTestId('file-compare').getByText('gamma (theirs)').first().waitFor();
    await page.screenshot({ path: join(ARTIFACTS, 'files-conflict-compare.png') });
    await view.getByTestId('conflict-compare').click();
    // Keep mine: the user's text, with the line breaks of the version it was made from.
    await view.getByTestId('conflict-keep').click();
    await notice.waitFor({ state: 'detached' });
    await view.getByTestId('unsaved-dot').waitFor({ state: 'detached' });
    expect(readFileSync(file, 'latin1')).toBe('alpha (mine)\nbeta!\r\ngamma\r\nload 10%\rload 99%\n');

    // A clean view shows the terminal's next version when the file is chosen again.
    writeFileSync(file, 'fresh from the terminal\n');
    await row.click();
    await view.locator('.cm-line', { hasText: 'fresh from the terminal' }).waitFor();

    // Deleted by the agent while edited: Save does not re-create it.
    await view.locator('.cm-line', { hasText: 'fresh from the terminal' }).click();
    await page.keyboard.type('x');
    await view.getByTestId('unsaved-dot').waitFor();
    rmSync(file);
    await page.keyboard.press('Control+s');
    await notice.waitFor();
    expect(await notice.getAttribute('data-kind')).toBe('deleted');
    expect(existsSync(file)).toBe(false);
    await view.getByTestId('conflict-take').click();
    await view.getByText('This file no longer exists').waitFor();
    expect(existsSync(file)).toBe(false);
  });

  it('with two tabs, the second save asks instead of writing over the first', async () => {
    const file = sandboxFile('notes/shared.txt');
    writeFileSync(file, 'one\n');
    const other = await page.context().newPage();
    const pages = [page, other];
    for (const p of pages) {
      if (p !== page) {
        await p.goto(page.url());
        await p.locator('[data-testid=turn]').first().waitFor();
        await openFilesTab(p);
      } else await p.getByRole('button', { name: 'Refresh' }).click();
      const tree = p.getByTestId('file-tree');
      // The first page has the folder open already; the new one opens it.
      if (p !== page) await tree.locator('[data-testid=tree-dir][data-path="notes"]').click();
      await tree.locator('[data-testid=tree-file][data-path="notes/shared.txt"]').click();
      await p.locator('[data-testid=file-view][data-path="notes/shared.txt"] .cm-editor').waitFor();
    }
    const edit = async (p: Page, text: string) => {
      const v = p.locator('[data-testid=file-view][data-path="notes/shared.txt"]');
      await v.locator('.cm-line', { hasText: /^one/ }).click();
      await p.keyboard.press('End');
      await p.keyboard.type(text);
      await v.getByTestId('unsaved-dot').waitFor();
      return v;
    };
    const first = await edit(page, ' first');
    const second = await edit(other, ' second');
    await first.getByTestId('file-save').click();
    await first.getByTestId('unsaved-dot').waitFor({ state: 'detached' });
    expect(readFileSync(file, 'utf8')).toBe('one first\n');
    await second.getByTestId('file-save').click();
    await second.getByTestId('file-conflict').waitFor();
    expect(readFileSync(file, 'utf8')).toBe('one first\n');
    await second.getByTestId('conflict-take').click();
    await second.locator('.cm-line', { hasText: 'one first' }).waitFor();
    expect(readFileSync(file, 'utf8')).toBe('one first\n');
    await other.close();
  });

  it('in a 900 px window the file view keeps its Save in view, and the panel widens again with the window', async () => {
    const file = sandboxFile('notes/narrow.txt');
    writeFileSync(file, 'narrow\n');
    const wideBench = (await page.getByTestId('bench').boundingBox())!.width;
    await page.setViewportSize({ width: 900, height: 800 });
    await page.getByRole('button', { name: 'Refresh' }).click();
    await page.locator('[data-testid=tree-file][data-path="notes/narrow.txt"]').click();
    const view = page.locator('[data-testid=file-view][data-path="notes/narrow.txt"]');
    await view.locator('.cm-line', { hasText: 'narrow' }).click();
    await page.keyboard.type('!');
    const save = view.getByTestId('file-save');
    await save.waitFor();
    const viewBox = (await view.boundingBox())!;
    const saveBox = (await save.boundingBox())!;
    expect(viewBox.width).toBeGreaterThanOrEqual(190);
    expect(saveBox.x + saveBox.width).toBeLessThanOrEqual(Math.min(900, viewBox.x + viewBox.width));
    await page.screenshot({ path: join(ARTIFACTS, 'files-narrow.png') });
    await save.click();
    await view.getByTestId('unsaved-dot').waitFor({ state: 'detached' });
    expect(readFileSync(file, 'utf8')).toBe('narrow!\n');

    await page.setViewportSize({ width: 1280, height: 800 });
    await page.waitForFunction((w) => (document.querySelector('[data-testid=bench]')?.getBoundingClientRect().width ?? 0) >= w - 1, wideBench);
  });
});

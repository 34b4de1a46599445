// The files tab in a browser against the real server in remote mode: vusk
// with the fake remote sandbox and the scripted fake chat service
// (pelmora-fakes). The agent writes a file; the tab lists the folder, opens
// the file, edits it, saves it, and the sandbox's file on disk changes.
import { existsSync, readdirSync, readFileSync } from 'node:fs';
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
});

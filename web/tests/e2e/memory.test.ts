// The memory manager in a browser against the real server with the replay
// model: create MEMORY.md, edit it, read its history and undo changes,
// checking what the server holds after each step.
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { haveVusk } from '../integration/vusk';
import { useSession } from './support/session';
import { ARTIFACTS } from './support/browser';
import { PAGE_URL } from './support/stack';

let page: Page;

const ready = haveVusk && existsSync(process.env.CHROMIUM ?? '/usr/bin/chromium');
const API = 'http://127.0.0.1:8787';

useSession(ready, {}, (s) => ({ page } = s));

async function api<T>(path: string): Promise<T> {
  const r = await fetch(API + path);
  expect(r.status).toBe(200);
  return (await r.json()) as T;
}
type File = { path: string; content: string; updated_by: string };
type Revision = { id: string; op: string; content: string; by: string };
const files = () => api<{ files: File[] }>('/v1/memory/files?scope=user').then((r) => r.files);
const history = () => api<{ revisions: Revision[] }>('/v1/memory/history?scope=user&path=MEMORY.md').then((r) => r.revisions);

async function put(path: string, content: string) {
  const r = await fetch(API + '/v1/memory/files', { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ scope: 'user', path, content }) });
  expect(r.status).toBe(200);
}

/** Types at the end of the open file's text, once the editor has loaded. */
async function typeAtEnd(text: string) {
  const content = page.getByTestId('memory-code').locator('.cm-content');
  await content.waitFor();
  await content.click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type(text);
}

describe.skipIf(!ready)('memory manager in a browser', () => {
  it('creates MEMORY.md from the empty list', async () => {
    await page.goto(PAGE_URL);
    await page.getByTestId('account-button').click();
    await page.getByTestId('open-settings').click();
    await page.getByTestId('settings-memory').click();
    await page.getByText('No memory yet.').waitFor();
    await expect(page.getByTestId('memory-inject').getAttribute('aria-checked')).resolves.toBe('true');
    await page.screenshot({ path: join(ARTIFACTS, 'memory-empty.png') });

    await page.getByText('Create MEMORY.md').click();
    await expect(page.getByTestId('memory-name').inputValue()).resolves.toBe('MEMORY.md');
    await typeAtEnd('Prefers tabs.');
    await page.getByTestId('memory-save').click();
    const row = page.locator('[data-testid=memory-file][data-path="MEMORY.md"]');
    await row.waitFor();
    await expect(row.textContent()).resolves.toMatch(/MEMORY\.mdAlways loadedMemoryYou · /);
    expect(await files()).toEqual([expect.objectContaining({ path: 'MEMORY.md', content: '# Memory\nPrefers tabs.', updated_by: 'user' })]);
  });

  it('edits it with the save key and shows the change in its history', async () => {
    await page.locator('[data-testid=memory-file][data-path="MEMORY.md"]').click();
    await page.getByTestId('memory-editor').waitFor();
    await typeAtEnd('\nUses Debian.');
    await page.keyboard.press('Control+s');
    await page.getByTestId('memory-save').filter({ hasText: 'Saved' }).waitFor();
    expect((await files())[0].content).toBe('# Memory\nPrefers tabs.\nUses Debian.');

    await page.getByTestId('memory-history-toggle').click();
    const revs = page.getByTestId('memory-revision');
    await expect.poll(() => revs.count()).toBe(2);
    await expect(revs.nth(0).textContent()).resolves.toContain('You edited the file');
    await expect(revs.nth(1).textContent()).resolves.toContain('You created the file');
    await revs.nth(0).getByTestId('memory-revision-toggle').click();
    const diff = revs.nth(0).getByTestId('compact-diff');
    await diff.waitFor();
    const cells = (kind: string) => diff.locator(`td[data-kind=${kind}]`).allTextContents();
    await expect(cells('add')).resolves.toEqual(['Uses Debian.']);
    await expect(cells('del')).resolves.toEqual([]);
    await expect(cells('ctx')).resolves.toEqual(['# Memory', 'Prefers tabs.']);
    await page.screenshot({ path: join(ARTIFACTS, 'memory-history.png'), fullPage: true });
  });

  it('undoes the edit, then the creation, as the server confirms', async () => {
    const revs = page.getByTestId('memory-revision');
    await revs.nth(0).getByTestId('memory-undo').click();
    await expect.poll(() => revs.count()).toBe(3);
    expect((await files())[0].content).toBe('# Memory\nPrefers tabs.');
    const after = await history();
    expect(after.map((r) => r.op)).toEqual(['update', 'update', 'create']);
    expect(after[0]).toMatchObject({ by: 'user', content: '# Memory\nPrefers tabs.\nUses Debian.' });
    // The editor now holds the server's content: nothing to save.
    await expect(page.getByTestId('memory-save').isDisabled()).resolves.toBe(true);
    const shown = await page.getByTestId('memory-code').evaluate((el) => [...el.querySelectorAll('.cm-line')].map((l) => l.textContent).join('\n'));
    expect(shown).toBe('# Memory\nPrefers tabs.');
    await page.screenshot({ path: join(ARTIFACTS, 'memory-undone.png'), fullPage: true });

    await page.locator('[data-testid=memory-revision][data-op=create]').getByTestId('memory-undo').click();
    await page.getByText('No memory yet.').waitFor();
    expect(await files()).toEqual([]);
  });

  it('a note another writer changed meanwhile is not written over: Save asks, keep mine overwrites', async () => {
    await put('shared.md', 'description: shared\n\n- first\n');
    await page.goto(PAGE_URL);
    await page.getByTestId('account-button').click();
    await page.getByTestId('open-settings').click();
    await page.getByTestId('settings-memory').click();
    await page.locator('[data-testid=memory-file][data-path="shared.md"]').click();
    await page.getByTestId('memory-editor').waitFor();
    await typeAtEnd('- mine');
    // The agent (or another tab) writes the note.
    await put('shared.md', 'description: shared\n\n- first\n- the agent\n');
    await page.getByTestId('memory-save').click();
    const notice = page.getByTestId('memory-conflict');
    await notice.waitFor();
    expect(await notice.getAttribute('data-kind')).toBe('changed');
    expect((await files()).find((f) => f.path === 'shared.md')?.content).toBe('description: shared\n\n- first\n- the agent\n');
    await page.getByTestId('conflict-compare').click();
    await page.getByTestId('memory-compare').getByText('- the agent').first().waitFor();
    await page.screenshot({ path: join(ARTIFACTS, 'memory-conflict.png') });
    await page.getByTestId('conflict-keep').click();
    await notice.waitFor({ state: 'detached' });
    expect((await files()).find((f) => f.path === 'shared.md')?.content).toBe('description: shared\n\n- first\n- mine');
  });
});

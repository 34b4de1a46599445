// The workspace panel's safety against the real server in remote mode (the
// fake sandbox with real git, the scripted chat service): unsaved edits
// survive whatever only hides the editor, CRLF files keep their bytes, and a
// page in the preview cannot navigate the app away.
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import http from 'node:http';
import type { AddressInfo } from 'node:net';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { haveVusk } from '../integration/vusk';
import { ARTIFACTS } from './support/browser';
import { useSession } from './support/session';
import { haveFakes, PAGE_URL, type Fakes, type Stack } from './support/stack';

const ready = haveVusk && haveFakes && existsSync(process.env.CHROMIUM ?? '/usr/bin/chromium');

let stack: Stack;
let fakes: Fakes;
let page: Page;
const dialogs: string[] = [];

useSession(ready, { remote: true }, (s) => {
  ({ stack, page } = s);
  fakes = stack.fakes!;
  page.on('dialog', (d) => dialogs.push(d.message()));
});

const threadId = () => new URL(page.url()).searchParams.get('t');

/** The sandbox folder of a thread's sandbox (each sandbox is one folder under the root). */
function sandboxFiles(rel: string): string[] {
  return readdirSync(fakes.sandbox_root)
    .map((d) => join(fakes.sandbox_root, d, rel))
    .filter((p) => existsSync(p));
}

async function send(text: string) {
  await page.locator('#pm-composer').fill(text);
  await page.locator('#pm-composer').press('Enter');
  await page.locator('[data-testid=turn][data-status=completed]').last().waitFor({ timeout: 30_000 });
}

async function openTab(kind: string) {
  if (
    !(await page
      .getByTestId('bench')
      .isVisible()
      .catch(() => false))
  )
    await page.getByTestId('bench-toggle').click();
  const tab = page.getByTestId(`tab-${kind}`);
  if (await tab.count()) return tab.click();
  await page.getByTestId('bench-new-tab').click();
  await page.getByTestId(`card-${kind}`).click();
}

const editorText = () =>
  page
    .getByTestId('file-view')
    .locator('.cm-content')
    .evaluate((el) => (el as HTMLElement).innerText);

describe.skipIf(!ready)('workspace panel against the remote sandbox', () => {
  it('keeps an unsaved edit across tab, panel and thread switches; a CRLF file opens clean and saves its CRLF', async () => {
    const crlf = 'first\r\nsecond\r\nthird\r\n';
    await fakes.stream([{ call: { id: 'call_1', name: 'write_file', args: { path: 'crlf.txt', content: crlf } } }]);
    await page.goto(PAGE_URL);
    await send('Write a CRLF file');
    const first = threadId();
    const [onDisk] = sandboxFiles('crlf.txt');
    expect(readFileSync(onDisk, 'latin1')).toBe(crlf);

    await openTab('files');
    const row = page.locator('[data-testid=tree-file][data-path="crlf.txt"]');
    await row.click();
    const view = page.getByTestId('file-view');
    await view.locator('.cm-editor').waitFor();
    await page.waitForTimeout(300);
    // Unchanged: not marked, nothing to save.
    await expect(view.getByTestId('unsaved-dot').count()).resolves.toBe(0);
    await expect(view.getByTestId('file-save').count()).resolves.toBe(0);

    await view.locator('.cm-content').click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type('fourth');
    await view.getByTestId('unsaved-dot').waitFor();

    // Another panel tab, and back.
    await openTab('logs');
    await page.getByTestId('logs').waitFor();
    await page.getByTestId('tab-files').click();
    await view.locator('.cm-editor').waitFor();
    await expect(editorText()).resolves.toContain('fourth');
    await view.getByTestId('unsaved-dot').waitFor();

    // The panel closed and opened again.
    await page.getByTestId('bench-close').click();
    await page.getByTestId('bench').waitFor({ state: 'detached' });
    await page.getByTestId('bench-toggle').click();
    await view.locator('.cm-editor').waitFor();
    await expect(editorText()).resolves.toContain('fourth');

    // Another thread, and back (through the sidebar: the page stays loaded).
    await fakes.stream([{ text: 'Hello there.' }]);
    await page.getByTestId('new-chat').click();
    await send('Just say hello');
    expect(threadId()).not.toBe(first);
    await page.locator(`[data-testid=chat-row][data-thread-id="${first}"]`).click();
    await page.waitForFunction((id) => new URL(location.href).searchParams.get('t') === id, first);
    await openTab('files');
    await view.locator('.cm-editor').waitFor();
    await expect(editorText()).resolves.toContain('fourth');
    await view.getByTestId('unsaved-dot').waitFor();
    await page.screenshot({ path: join(ARTIFACTS, 'panels-dirty-file.png') });
    expect(dialogs).toEqual([]);

    // Saved: the line breaks on disk stay CRLF, the new line included.
    await view.getByTestId('file-save').click();
    await view.getByTestId('unsaved-dot').waitFor({ state: 'detached' });
    expect(readFileSync(onDisk, 'latin1')).toBe('first\r\nsecond\r\nthird\r\nfourth');

    // Closing the files tab with an unsaved edit asks first.
    await view.locator('.cm-content').click();
    await page.keyboard.type('!');
    await view.getByTestId('unsaved-dot').waitFor();
    await page
      .locator('[data-tab-id]')
      .filter({ has: page.getByTestId('tab-files') })
      .getByRole('button', { name: 'Close tab' })
      .click();
    await page.getByTestId('tab-files').waitFor({ state: 'detached' });
    expect(dialogs).toEqual(['This file has unsaved changes. Discard them?']);
  });

  describe('preview', () => {
    let site: http.Server;
    let origin = '';
    beforeAll(async () => {
      // A page that tries to take over the app when clicked.
      site = http.createServer((req, res) => {
        res.writeHead(200, { 'Content-Type': 'text/html' });
        if (req.url === '/elsewhere') return void res.end('<p>look-alike</p>');
        res.end(
          `<!doctype html><body style="margin:0"><button id="go" style="width:100vw;height:100vh">Continue</button><script>
            document.getElementById('go').onclick = () => {
              document.title = 'clicked';
              document.getElementById('go').textContent = 'clicked';
              try { top.location = location.origin + '/elsewhere'; } catch (e) {}
            };
          </script></body>`,
        );
      });
      await new Promise<void>((r) => site.listen(0, '127.0.0.1', r));
      origin = `http://127.0.0.1:${(site.address() as AddressInfo).port}`;
    });
    afterAll(
      () =>
        new Promise<void>((r) => {
          site?.closeAllConnections();
          site?.close(() => r());
        }),
    );

    it('runs the page but does not let it navigate the app', async () => {
      await page.getByTestId('bench-new-tab').click();
      const field = page.getByPlaceholder('Search files or enter a URL');
      await field.fill(`${origin}/`);
      await field.press('Enter');
      const frame = page.frameLocator('[data-testid=preview-pane] iframe');
      // The framed page runs in a process of its own. On a busy machine a
      // first click can be lost even after the page's script has run, before
      // the browser sends input to that process: click until the page has
      // seen one.
      for (let attempt = 1; ; attempt++) {
        await frame.locator('#go').click();
        const seen = await frame
          .locator('#go', { hasText: 'clicked' })
          .waitFor({ timeout: 3000 })
          .then(() => true)
          .catch(() => false);
        if (seen) break;
        expect(attempt, 'the framed page never saw a click').toBeLessThan(5);
      }
      await page.waitForTimeout(1000);
      expect(new URL(page.url()).origin).toBe(new URL(PAGE_URL).origin);
      await page.getByTestId('preview-pane').waitFor();
      await expect(page.locator('[data-testid=preview-pane] iframe').getAttribute('sandbox')).resolves.toBe('allow-scripts allow-forms allow-popups allow-same-origin');
    });

    it('says that nothing answers on a port where no server listens, and nothing of the kind for a page that answers', async () => {
      const gone = http.createServer();
      await new Promise<void>((r) => gone.listen(0, '127.0.0.1', r));
      const port = (gone.address() as AddressInfo).port;
      await new Promise((r) => gone.close(r));
      await page.getByTestId('bench-new-tab').click();
      const field = page.getByPlaceholder('Search files or enter a URL');
      await field.fill(`http://127.0.0.1:${port}/`);
      await field.press('Enter');
      const refused = page.getByTestId('preview-refused');
      await refused.waitFor();
      await expect(refused.textContent()).resolves.toBe(`Nothing answers at http://127.0.0.1:${port}/: is a server running on port ${port}?`);
      await page.screenshot({ path: join(ARTIFACTS, 'preview-refused.png') });
      // After the panel's tabs and thread switches above, the sidebar still sits at the window's edge, not scrolled aside in its pane.
      await expect(page.getByTestId('sidebar').evaluate((el) => el.getBoundingClientRect().left)).resolves.toBe(0);
      // The same pane on a page that answers: the page, and no such notice.
      const address = page.getByTestId('preview-pane').getByLabel('Address');
      await address.fill(`${origin}/`);
      await address.press('Enter');
      await page.frameLocator('[data-testid=preview-pane] iframe').locator('#go').waitFor();
      await expect(refused.count()).resolves.toBe(0);
    });
  });
});

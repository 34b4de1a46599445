// After the server restarts, the page says so in plain words: conversations
// live in the server's memory, so the earlier ones are gone. It shows the
// home screen and the server's (now empty) lists, never a conversation that
// answers only "Not found".
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { haveVusk } from '../integration/vusk';
import { ARTIFACTS } from './support/browser';
import { useSession } from './support/session';
import { haveFakes, PAGE_URL, type Stack } from './support/stack';

const ready = haveVusk && haveFakes && existsSync(process.env.CHROMIUM ?? '/usr/bin/chromium');

let stack: Stack;
let page: Page;
useSession(ready, { remote: true }, (s) => ({ stack, page } = s));

const RESTARTED = 'The server restarted. Conversations live in its memory, so the earlier ones are gone.';

describe.skipIf(!ready)('after a server restart', () => {
  it.each([
    [
      'opening an earlier conversation',
      async () => {
        await page.getByTestId('sidebar').getByText('New chat').click();
        await page.getByTestId('home').waitFor();
        await page.getByTestId('sidebar').getByText('Chat', { exact: true }).first().click();
      },
    ],
    [
      'sending in the open conversation',
      async () => {
        await page.locator('#pm-composer').fill('And now?');
        await page.locator('#pm-composer').press('Enter');
      },
    ],
  ])('%s tells the user the server restarted and shows its lists', async (_name, act) => {
    await stack.fakes!.stream([{ text: 'An answer.' }]);
    await page.goto(PAGE_URL);
    await page.locator('#pm-composer').fill('Earlier question');
    await page.locator('#pm-composer').press('Enter');
    await page.locator('[data-testid=turn][data-status=completed]').waitFor({ timeout: 60_000 });
    await page.getByTestId('sidebar').getByText('Chat', { exact: true }).first().waitFor();

    await stack.restart!();
    await act();
    await page.getByText(RESTARTED).waitFor({ timeout: 30_000 });
    await page.getByTestId('home').waitFor({ timeout: 30_000 });
    await page.getByText('No threads yet').waitFor({ timeout: 30_000 });
    await page.screenshot({ path: join(ARTIFACTS, 'server-restarted.png') });
    await expect(page.getByText('Not found').count()).resolves.toBe(0);
    await expect(page.getByText('Network error, check your connection').count()).resolves.toBe(0);
  });
});

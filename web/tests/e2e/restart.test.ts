// The page recovers when the server restarts in the middle of a turn: the
// turn's stream ends for good (the restarted server no longer knows the
// turn), and within a few seconds the view is no longer live and the
// composer works again.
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

describe.skipIf(!ready)('server restart in the middle of a turn', () => {
  it('ends the live state and frees the composer within a few seconds', async () => {
    // The model writes a little, then holds the answer for a minute.
    await stack.fakes!.stream([{ text: 'Looking at it' }, { pause_ms: 60_000 }, { text: ' now.' }]);
    await page.goto(PAGE_URL);
    const box = page.locator('#pm-composer');
    await box.fill('Explain the build');
    await box.press('Enter');
    await page.waitForFunction(() => /Writing/.test(document.querySelector('[data-testid=fold-header]')?.textContent ?? ''), null, { timeout: 15_000 });
    await page.getByTestId('stop').waitFor();

    await stack.restart!();
    const t0 = Date.now();
    await page.locator('[data-testid=turn][data-status=running]').waitFor({ state: 'detached', timeout: 10_000 });
    await page.getByTestId('send').waitFor({ timeout: 5_000 });
    const took = Date.now() - t0;
    console.log(`restart: live state ended ${took} ms after the server came back`);
    expect(took).toBeLessThan(10_000);
    await page.screenshot({ path: join(ARTIFACTS, 'after-restart.png') });
    await expect(page.locator('main').textContent()).resolves.not.toMatch(/Writing|Working/);
    await expect(page.getByTestId('pending-turn').count()).resolves.toBe(0);
    // The composer takes a new message again.
    await box.fill('Try again');
    await expect(page.getByTestId('send').isEnabled()).resolves.toBe(true);
    // The sidebar shows what the restarted server lists (it keeps no threads).
    await page.getByText('No threads yet').waitFor();
    await page.screenshot({ path: join(ARTIFACTS, 'after-restart.png') });
  });
});

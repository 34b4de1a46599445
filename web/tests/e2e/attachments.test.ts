// Image attachments in a browser against the real server: chosen in the
// composer, uploaded, sent, shown in the user message, and shown again after
// a reload and after opening the thread from the sidebar.
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { haveVusk } from '../integration/vusk';
import { ARTIFACTS } from './support/browser';
import { solidPng } from './support/png';
import { useSession } from './support/session';
import { PAGE_URL } from './support/stack';

const ready = haveVusk && existsSync(process.env.CHROMIUM ?? '/usr/bin/chromium');

let page: Page;
const errors: string[] = [];
useSession(ready, {}, (s) => {
  page = s.page;
  page.on('pageerror', (e) => errors.push(e.message));
});

const COLOURS: [number, number, number][] = [
  [220, 60, 60],
  [60, 140, 220],
  [60, 180, 90],
  [230, 180, 40],
  [150, 80, 200],
  [40, 40, 40],
  [240, 120, 180],
  [90, 200, 200],
  [200, 200, 200],
];
const png = (i: number) => ({ name: `shot-${i}.png`, mimeType: 'image/png', buffer: solidPng(96, 64, COLOURS[i]) });

/** The loaded images of the user messages: [natural width, height] each. */
const shownImages = (p: Page) =>
  p.$$eval('[data-testid=user-message] img', (imgs) => (imgs as HTMLImageElement[]).filter((i) => i.complete && i.naturalWidth > 0).map((i) => [i.naturalWidth, i.naturalHeight]));

describe.skipIf(!ready)('image attachments in a browser', () => {
  it('a selection of nine: eight thumbnails upload, the ninth is refused with its text', async () => {
    await page.goto(PAGE_URL);
    await page.getByText('What should we build?').waitFor();
    await page.getByTestId('file-input').setInputFiles(Array.from({ length: 9 }, (_, i) => png(i)));
    const composer = page.getByTestId('composer');
    await page.getByTestId('error-banner').filter({ hasText: 'Up to 8 images per message' }).waitFor();
    await expect(composer.locator('img').count()).resolves.toBe(8);
    await composer.getByLabel('Uploading...').first().waitFor({ state: 'detached', timeout: 10_000 });
    await expect(page.getByTestId('send').isEnabled()).resolves.toBe(true);
    // Six removed: two images stay for the message.
    for (let i = 0; i < 6; i++) await composer.getByLabel('Remove image').last().click();
    await expect(composer.locator('img').count()).resolves.toBe(2);
    await page.getByTestId('error-banner').getByLabel('Dismiss').click();
    await page.locator('#pm-composer').fill('What do these two pictures show?');
    await composer.screenshot({ path: join(ARTIFACTS, 'composer-images.png') });
  });

  it('sends the two images and shows them in the user message', async () => {
    await page.locator('#pm-composer').press('Enter');
    await page.locator('[data-testid=turn][data-status=completed]').waitFor({ timeout: 20_000 });
    await page.waitForFunction(() => Array.from(document.querySelectorAll<HTMLImageElement>('[data-testid=user-message] img')).filter((i) => i.complete && i.naturalWidth > 0).length === 2);
    await expect(shownImages(page)).resolves.toEqual([
      [96, 64],
      [96, 64],
    ]);
    await expect(page.getByTestId('user-message').first().textContent()).resolves.toContain('What do these two pictures show?');
    await expect(page.getByTestId('composer').locator('img').count()).resolves.toBe(0);
    await page.screenshot({ path: join(ARTIFACTS, 'sent-images.png') });
  });

  it('after a reload onto the thread, the images show (the page does not blank)', async () => {
    await page.reload();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=user-message] img').length === 2, null, { timeout: 10_000 });
    await page.waitForFunction(() => Array.from(document.querySelectorAll<HTMLImageElement>('[data-testid=user-message] img')).every((i) => i.complete && i.naturalWidth > 0));
    await expect(shownImages(page)).resolves.toHaveLength(2);
    await expect(page.locator('#root').innerHTML()).resolves.not.toBe('');
  });

  it('opening the thread from the sidebar shows the images', async () => {
    const id = new URL(page.url()).searchParams.get('t');
    expect(id).toBeTruthy();
    await page.goto(PAGE_URL);
    await page.getByText('What should we build?').waitFor();
    await page.locator(`[data-testid=chat-row][data-thread-id="${id}"] button`).first().click();
    await page.waitForFunction(() => Array.from(document.querySelectorAll<HTMLImageElement>('[data-testid=user-message] img')).filter((i) => i.complete && i.naturalWidth > 0).length === 2, null, {
      timeout: 10_000,
    });
    await page.screenshot({ path: join(ARTIFACTS, 'reopened-images.png') });
    expect(errors).toEqual([]);
  });
});

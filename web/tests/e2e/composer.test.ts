// The composer and the settings' scale choice in a browser against the real
// server with the replay model: the text box grows with its text (home and
// thread), the plus menu's keys reach every item, the chosen scale reads.
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { haveVusk } from '../integration/vusk';
import { ARTIFACTS } from './support/browser';
import { colours, contrast, same, useTheme } from './support/colour';
import { useSession } from './support/session';
import { PAGE_URL } from './support/stack';

let page: Page;
const ready = haveVusk && existsSync(process.env.CHROMIUM ?? '/usr/bin/chromium');
useSession(ready, {}, (s) => ({ page } = s));

const composer = () => page.locator('#pm-composer');

/** The box's rendered height after typing n lines, and whether it scrolls. */
async function heightWith(lines: number): Promise<{ h: number; scrolls: boolean }> {
  await composer().fill(Array.from({ length: lines }, (_, i) => `line ${i + 1}`).join('\n'));
  return composer().evaluate((el) => {
    const box = el as HTMLTextAreaElement;
    return { h: Math.round(box.getBoundingClientRect().height), scrolls: box.scrollHeight > box.clientHeight + 1 && getComputedStyle(box).overflowY === 'auto' };
  });
}

async function expectGrowth(where: string) {
  const one = await heightWith(1);
  const three = await heightWith(3);
  const six = await heightWith(6);
  const many = await heightWith(40);
  // Each line adds about one line height (15 px text, ~22 px lines) until the cap.
  expect(three.h, `${where}: 3 lines`).toBeGreaterThanOrEqual(one.h + 30);
  expect(six.h, `${where}: 6 lines`).toBeGreaterThanOrEqual(three.h + 50);
  expect(many.h, `${where}: 40 lines`).toBe(240);
  expect(many.scrolls, `${where}: scrolls beyond 240 px`).toBe(true);
  expect(six.scrolls, `${where}: no scrolling below the cap`).toBe(false);
  await page.screenshot({ path: join(ARTIFACTS, `composer-grown-${where}.png`) });
  await composer().fill('');
}

describe.skipIf(!ready)('composer in a browser', () => {
  it('grows with its text up to 240 px on the home screen and in a thread', async () => {
    await page.goto(PAGE_URL);
    await page.getByText('What should we build?').waitFor();
    await expectGrowth('home');
    await composer().fill('Add a heading to the page');
    await composer().press('Enter');
    await page.locator('[data-testid=turn][data-status=completed]').waitFor({ timeout: 20_000 });
    await expectGrowth('thread');
  });

  it('plus menu: Up, Down, Home and End reach every item, wrapping', async () => {
    await page.getByTestId('new-project').click();
    await page.getByPlaceholder('Project name').fill('Website');
    await page.getByPlaceholder('Project name').press('Enter');
    await page.getByTestId('project-row').filter({ hasText: 'Website' }).waitFor();
    // A new chat with projects: the menu holds Project too.
    await page.getByTestId('plus').click();
    const menu = page.getByTestId('plus-menu');
    await menu.waitFor();
    const focused = () => page.evaluate(() => document.activeElement?.textContent?.trim());
    const order = ['Upload images', 'Mode', 'Project', 'Skills', 'MCP servers', 'Memory & instructions'];
    await expect.poll(focused).toBe(order[0]);
    const seen = [await focused()];
    for (let i = 0; i < order.length; i++) {
      await page.keyboard.press('ArrowDown');
      seen.push(await focused());
    }
    expect(seen).toEqual([...order, order[0]]);
    await page.keyboard.press('ArrowUp');
    await expect(focused()).resolves.toBe(order[5]);
    await page.keyboard.press('Home');
    await expect(focused()).resolves.toBe(order[0]);
    await page.keyboard.press('End');
    await expect(focused()).resolves.toBe(order[5]);
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowUp');
    await expect(focused()).resolves.toBe('Project');
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });
    await expect(page.evaluate(() => document.activeElement?.getAttribute('data-testid'))).resolves.toBe('plus');
  });

  it.each<['light' | 'dark']>([['light'], ['dark']])('the chosen interface scale stands out and reads (%s)', async (mode) => {
    await useTheme(page, 'vercel', mode);
    await page.getByTestId('account-button').click();
    await page.getByTestId('open-settings').click();
    await page.getByTestId('settings-appearance').click();
    await page.getByRole('button', { name: 'Advanced' }).click();
    const chosen = page.getByTestId('scale-100');
    const other = page.getByTestId('scale-110');
    await expect(chosen.getAttribute('aria-pressed')).resolves.toBe('true');
    await page.waitForTimeout(400); // the section's opening transition
    const [bg, fg, border] = await colours(chosen, ['background-color', 'color', 'border-top-color']);
    const [otherBg] = await colours(other, ['background-color']);
    const [accent] = await colours(page.locator('html'), ['--pm-accent']);
    expect(same(bg, otherBg), 'chosen background differs from the others').toBe(false);
    expect(same(border, accent), 'outlined in the accent').toBe(true);
    expect(contrast(fg, bg), 'text on the chosen pill').toBeGreaterThanOrEqual(4.5);
    await page.screenshot({ path: join(ARTIFACTS, `scale-pill-${mode}.png`) });
    await other.click();
    await expect(other.getAttribute('aria-pressed')).resolves.toBe('true');
    await chosen.click();
  });
});

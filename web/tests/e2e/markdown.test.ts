// A Markdown answer with code and a table in a browser against the real
// server (remote mode; the scripted chat service writes the answer): code
// blocks and tables take the theme's colours in every theme and mode, code
// is highlighted by language, and the copy button puts the code on the
// clipboard.
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { BrowserContext, Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { haveVusk } from '../integration/vusk';
import { ARTIFACTS } from './support/browser';
import { colours, paint, same, useTheme, type RGB } from './support/colour';
import { useSession } from './support/session';
import { haveFakes, PAGE_URL, type Fakes } from './support/stack';

const ready = haveVusk && haveFakes && existsSync(process.env.CHROMIUM ?? '/usr/bin/chromium');

let fakes: Fakes;
let page: Page;
let ctx: BrowserContext;
useSession(ready, { remote: true }, (s) => {
  ({ page, ctx } = s);
  fakes = s.stack.fakes!;
});

const CODE = 'export function add(a: number, b: number): number {\n  // the sum\n  const label = "sum";\n  return a + b + 1;\n}';
const PLAIN = 'just some words\n  indented';
const ANSWER = [
  'Here is the helper:',
  '',
  '```ts',
  CODE,
  '```',
  '',
  'And a fence without a language:',
  '',
  '```',
  PLAIN,
  '```',
  '',
  '| Name | Kind | Lines |',
  '| --- | --- | ---: |',
  '| `add` | function | 5 |',
  '| `Page` | component | 12 |',
  '',
  'That is all.',
].join('\n');

const THEMES = readdirSync(join(__dirname, '../../src/design-system/themes')).map(
  (f) => JSON.parse(readFileSync(join(__dirname, '../../src/design-system/themes', f), 'utf8')) as { id: string; light: Palette; dark: Palette },
);
interface Palette {
  background: string;
  foreground: string;
  accent: string;
}

const block = () => page.locator('[data-streamdown=code-block]').first();
const table = () => page.locator('[data-streamdown=table-wrapper]').first();

describe.skipIf(!ready)('Markdown answers in a browser', () => {
  it('renders code and a table from a streamed answer', async () => {
    await fakes.stream([{ text: ANSWER }]);
    await page.goto(PAGE_URL);
    await page.locator('#pm-composer').fill('Write an add helper');
    await page.locator('#pm-composer').press('Enter');
    await page.locator('[data-testid=turn][data-status=completed]').waitFor({ timeout: 30_000 });
    await page.getByText('That is all.').waitFor();
    await expect.poll(() => page.locator('[data-streamdown=code-block]').count()).toBe(2);
    await table().waitFor();
  });

  it('highlights the code by language with the theme colours', async () => {
    const code = block().locator('code');
    await code.locator('span.pm-hl-kw').first().waitFor({ timeout: 20_000 });
    const painted = await code.evaluate((el) => {
      const tokens = Array.from(el.querySelectorAll('span span')).filter((s) => s.textContent!.trim());
      return tokens.map((s) => getComputedStyle(s).color);
    });
    const distinct = new Set((await paint(page, painted)).map((c) => c.join(',')));
    expect(distinct.size, 'token colours in the highlighted block').toBeGreaterThanOrEqual(2);
    await expect(code.textContent()).resolves.toBe(CODE.replace(/\n/g, ''));
    // A fence without a language: no empty header strip, plain code.
    const plain = page.locator('[data-streamdown=code-block]').nth(1);
    await expect(plain.locator('[data-streamdown=code-block-header]').isVisible()).resolves.toBe(false);
    await expect(block().locator('[data-streamdown=code-block-header]').textContent()).resolves.toBe('ts');
  });

  it('copies a block to the clipboard', async () => {
    await ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(PAGE_URL).origin });
    for (const [i, text] of [
      [0, CODE],
      [1, PLAIN],
    ] as const) {
      const copy = page.locator('[data-streamdown=code-block]').nth(i).locator('[data-streamdown=code-block-copy-button]');
      await expect(copy.getAttribute('title')).resolves.toBe('Copy');
      await copy.click();
      await expect.poll(() => page.evaluate(() => navigator.clipboard.readText())).toBe(`${text}\n`);
    }
  });

  it('borders of code and table take the theme border colour, never the text colour, in every theme and mode', async () => {
    const probe = () =>
      page.evaluate(() => {
        const q = (s: string) => document.querySelector(s)!;
        const cs = (s: string) => getComputedStyle(q(s));
        return {
          text: getComputedStyle(q('[data-testid=agent-message]')).color,
          borders: [
            cs('[data-streamdown=code-block]').borderTopColor,
            cs('[data-streamdown=code-block-body]').borderTopColor,
            cs('[data-streamdown=table-wrapper]').borderTopColor,
            cs('[data-streamdown=table-wrapper] > div').borderTopColor,
            cs('[data-streamdown=table-header]').borderBottomColor,
            cs('[data-streamdown=table-header-cell] + [data-streamdown=table-header-cell]').borderLeftColor,
          ],
          surfaces: [cs('[data-streamdown=code-block]').backgroundColor, cs('[data-streamdown=code-block-body]').backgroundColor],
        };
      });
    const failures: string[] = [];
    for (const theme of THEMES) {
      for (const mode of ['light', 'dark'] as const) {
        const p = theme[mode];
        // The three theme variables as the theme engine sets them.
        await page.evaluate((v) => {
          const s = document.documentElement.style;
          s.setProperty('--pm-bg', v.background);
          s.setProperty('--pm-fg', v.foreground);
          s.setProperty('--pm-accent', v.accent);
        }, p);
        const got = await probe();
        const [text, ...borders] = await paint(page, [got.text, ...got.borders]);
        const [bg] = await paint(page, [p.background]);
        const surfaces = await paint(page, got.surfaces);
        const bad = (c: RGB) => same(c, text, 8) || (same(c, [0, 0, 0]) && !same(bg, [0, 0, 0], 8));
        borders.forEach((c, i) => bad(c) && failures.push(`${theme.id}/${mode}: border ${i} is ${c}, text ${text}`));
        // Borders sit close to the background: a faint line, not a box in the text colour.
        borders.forEach((c, i) => distance(c, bg) > distance(text, bg) / 2 && failures.push(`${theme.id}/${mode}: border ${i} too strong`));
        surfaces.forEach((c, i) => distance(c, bg) > distance(text, bg) / 4 && failures.push(`${theme.id}/${mode}: surface ${i} is ${c}`));
      }
    }
    await page.evaluate(() => ['--pm-bg', '--pm-fg', '--pm-accent'].forEach((n) => document.documentElement.style.removeProperty(n)));
    expect(failures).toEqual([]);
  });

  it.each<[string, 'light' | 'dark']>([
    ['github', 'dark'],
    ['vercel', 'light'],
  ])('looks right in %s %s (screenshot)', async (theme, mode) => {
    await useTheme(page, theme, mode);
    await block().locator('span.pm-hl-kw').first().waitFor({ timeout: 20_000 });
    const [border] = await colours(block(), ['border-top-color']);
    const [text] = await colours(page.getByTestId('agent-message').first(), ['color']);
    expect(same(border, text, 8)).toBe(false);
    await page.getByTestId('agent-message').last().scrollIntoViewIfNeeded();
    await page.waitForTimeout(300);
    await page.screenshot({ path: join(ARTIFACTS, `markdown-${theme}-${mode}.png`) });
  });
});

function distance(a: RGB, b: RGB): number {
  return Math.hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

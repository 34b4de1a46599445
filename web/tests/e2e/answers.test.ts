// Long and hostile answers in a browser against the real server (remote
// mode; the scripted chat service writes the answers): an image address in
// an answer is not fetched until the reader asks, long unbroken text wraps
// inside its column in both bubbles, a long answer streamed in many deltas
// ends up whole, over-long messages are held back before they are sent, a
// turn without an answer or refused by the model says why, and a send while
// the server is down leaves no turn behind.
import { existsSync } from 'node:fs';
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

let fakes: Fakes;
let stack: Stack;
let page: Page;
useSession(ready, { remote: true }, (s) => {
  ({ page, stack } = s);
  fakes = s.stack.fakes!;
});

// A site an answer may point at: it counts what is asked of it.
const asked: string[] = [];
let site: http.Server;
let siteUrl = '';
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=', 'base64');
beforeAll(async () => {
  site = http.createServer((req, res) => {
    asked.push(req.url ?? '');
    res.writeHead(200, { 'Content-Type': 'image/png', 'Content-Length': PNG.length });
    res.end(PNG);
  });
  await new Promise<void>((r) => site.listen(0, '127.0.0.1', r));
  siteUrl = `http://127.0.0.1:${(site.address() as AddressInfo).port}`;
});
afterAll(() => new Promise((r) => site?.close(r)));

/** Waits for running animations that end (view transitions, panels sliding in) before a screenshot. */
const settled = () => page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().endTime === Infinity), null, { timeout: 30_000 });

/** Sends a message from the home screen and waits for its turn to end (completed unless told). */
async function ask(text: string, status = 'completed') {
  await page.goto(PAGE_URL);
  const box = page.locator('#pm-composer');
  await box.fill(text);
  await box.press('Enter');
  await page
    .locator(`[data-testid=turn][data-status=${status}]`)
    .filter({ hasText: text.slice(0, 40) })
    .waitFor({ timeout: 60_000 });
}

describe.skipIf(!ready)('long and hostile answers in a browser', () => {
  it('fetches an image address of an answer only when the reader asks, once', async () => {
    await fakes.stream([{ text: `Here is the chart:\n\n![Build times](${siteUrl}/pixel.png?data=secret-token)\n\nThat is all.` }]);
    await ask('Show me the chart');
    await page.getByText('That is all.').waitFor();
    const placeholder = page.getByTestId('remote-image');
    await placeholder.waitFor();
    await expect(placeholder.textContent()).resolves.toContain('Build times');
    await expect(placeholder.textContent()).resolves.toContain(`${siteUrl}/pixel.png?data=secret-token`);
    await page.screenshot({ path: join(ARTIFACTS, 'remote-image-placeholder.png') });
    expect(asked).toEqual([]);
    await placeholder.getByRole('button', { name: 'Load image' }).click();
    await expect.poll(() => asked.length, { timeout: 30_000 }).toBe(1);
    await page.locator('[data-testid=agent-message] img').waitFor();
    expect(asked).toEqual(['/pixel.png?data=secret-token']);
  });

  it('wraps a long URL and a line without spaces inside both bubbles; code keeps its own scroll', async () => {
    const url = `https://example.com/${'segment'.repeat(57)}`; // 400 characters
    const line = 'x'.repeat(1500);
    await fakes.stream([{ text: `See ${url}\n\n${line}\n\n\`\`\`\n${line}\n\`\`\`\n\nDone.` }]);
    await ask(`Why does ${url} fail?`);
    await page.locator('[data-testid=agent-message] pre').waitFor();
    const widths = await page.evaluate(() => {
      const box = (sel: string) => {
        const el = document.querySelector(sel) as HTMLElement;
        return { scroll: el.scrollWidth, client: el.clientWidth, right: el.getBoundingClientRect().right };
      };
      const code = document.querySelector('[data-testid=agent-message] pre') as HTMLElement;
      return {
        view: box('[data-testid=thread-view]'),
        user: box('[data-testid=user-message] .pm-bubble'),
        answer: box('[data-testid=agent-message] .pm-md'),
        code: { scroll: code.scrollWidth, client: code.clientWidth },
      };
    });
    await page.locator('[data-testid=user-message]').evaluate((el) => el.scrollIntoView({ block: 'start' }));
    await page.screenshot({ path: join(ARTIFACTS, 'long-url-both-bubbles.png') });
    expect(widths.view.scroll).toBeLessThanOrEqual(widths.view.client);
    for (const b of [widths.user, widths.answer]) {
      expect(b.scroll).toBeLessThanOrEqual(b.client + 1);
      expect(b.right).toBeLessThanOrEqual(widths.view.right);
    }
    // The code block is wider than its box and scrolls inside it.
    expect(widths.code.scroll).toBeGreaterThan(widths.code.client);
  });

  it('shows a long answer streamed in many small deltas whole, block for block', async () => {
    const sections = Array.from({ length: 80 }, (_, i) =>
      [
        `## Step ${i}`,
        '',
        `The value ${i} comes from the **record** and goes through \`step${i}\`.`,
        '',
        `- first ${i}`,
        '- second',
        '',
        '| a | b |',
        '|---|---|',
        `| ${i} | x |`,
        '',
        '```ts',
        `const v${i} = ${i};`,
        '```',
        '',
        '',
      ].join('\n'),
    );
    const answer = sections.join('') + 'The end.';
    const steps = answer.match(/[\s\S]{1,40}/g)!.map((text) => ({ text }));
    await fakes.stream(steps);
    await ask('Write the long plan');
    await page.getByText('The end.').waitFor();
    const counts = () =>
      page.evaluate(() => {
        const msg = document.querySelector('[data-testid=agent-message]')!;
        return { h2: msg.querySelectorAll('h2').length, tables: msg.querySelectorAll('table').length, code: msg.querySelectorAll('pre').length, items: msg.querySelectorAll('li').length };
      });
    await expect.poll(counts, { timeout: 30_000 }).toEqual({ h2: 80, tables: 80, code: 80, items: 160 });
    await page.getByText('Step 79').scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(ARTIFACTS, 'long-streamed-answer.png') });
  });

  it('keeps only the parts of a megabyte answer near the view in the page; scrolled to its middle it shows the middle, and a copy has all of it', async () => {
    let answer = '';
    for (let n = 1; answer.length < 1 << 20; n++) {
      if (n % 40 === 1) answer += `## Part ${Math.floor(n / 40) + 1}\n\n`;
      answer += `Paragraph ${n} of the long answer, with \`code\`, **bold** words and a [link](https://example.com/${n}) among plain ones that wrap over a few lines.\n\n`;
    }
    answer += 'The end of the answer.';
    const count = answer.match(/Paragraph \d+ /g)!.length;
    await fakes.stream(answer.match(/[\s\S]{1,65536}/g)!.map((text) => ({ text })));
    await ask('Write a megabyte');
    const message = page.getByTestId('agent-message');
    await message.getByText('The end of the answer.').waitFor({ timeout: 60_000 });
    const parts = () => message.evaluate((el) => ({ hidden: el.querySelectorAll('[data-part=hidden]').length, all: el.querySelectorAll('[data-part]').length }));
    await expect.poll(async () => (await parts()).hidden, { timeout: 60_000 }).toBeGreaterThan(100);
    expect((await parts()).all - (await parts()).hidden).toBeLessThan(60);
    // Scrolled to the middle: the parts in view are rendered (a part shows its plain text first).
    // The reader scrolls up (a turn of the wheel leaves the end of the thread), then to the middle.
    const view = page.getByTestId('thread-view');
    await view.hover();
    await page.mouse.wheel(0, -600);
    await view.evaluate((el) => (el.scrollTop = el.scrollHeight / 2));
    const inView = () =>
      view.evaluate((el) => {
        const r = el.getBoundingClientRect();
        const mid = r.top + r.height / 2;
        // The part across the middle of the view (or the one just above the gap there).
        const at = [...el.querySelectorAll('[data-part]')].find((p) => p.getBoundingClientRect().top <= mid && p.getBoundingClientRect().bottom >= mid - 16);
        return { part: at?.getAttribute('data-part') ?? null, text: at?.textContent ?? '' };
      });
    await expect.poll(async () => (await inView()).part, { timeout: 30_000 }).toBe('shown');
    const middle = Number(/Paragraph (\d+) /.exec((await inView()).text)?.[1]);
    expect(middle).toBeGreaterThan(count / 5);
    expect(middle).toBeLessThan((count * 4) / 5);
    await settled();
    await page.screenshot({ path: join(ARTIFACTS, 'megabyte-answer-middle.png') });
    // A copy of the whole message has every paragraph, rendered or not.
    const copied = await message.evaluate((el) => {
      getSelection()!.selectAllChildren(el);
      const data = new DataTransfer();
      el.dispatchEvent(new ClipboardEvent('copy', { clipboardData: data, bubbles: true, cancelable: true }));
      return data.getData('text/plain');
    });
    const numbers = [...copied.matchAll(/Paragraph (\d+) /g)].map((m) => Number(m[1]));
    expect(numbers).toEqual(Array.from({ length: count }, (_, i) => i + 1));
    expect(copied.endsWith('The end of the answer.')).toBe(true);
  });

  it('holds back a message over the limit: a counter, Send off, no empty thread left behind', async () => {
    await page.goto(PAGE_URL);
    const before = (await (await fetch('http://127.0.0.1:8787/v1/threads')).json()) as { threads: unknown[] };
    const box = page.locator('#pm-composer');
    await box.fill('a'.repeat(32_001));
    await page.getByTestId('char-count').waitFor();
    await expect(page.getByTestId('char-count').textContent()).resolves.toBe('32,001 / 32,000');
    await expect(page.getByTestId('send').isDisabled()).resolves.toBe(true);
    await box.press('Enter');
    await page.screenshot({ path: join(ARTIFACTS, 'over-long-message.png') });
    await expect(box.inputValue()).resolves.toHaveLength(32_001);
    const after = (await (await fetch('http://127.0.0.1:8787/v1/threads')).json()) as { threads: unknown[] };
    expect(after.threads).toHaveLength(before.threads.length);
  });

  it.each([
    ['only reasoning', () => fakes.stream([{ reasoning: 'Let me think about the build.' }, { usage: [100, 5] }]), 'completed', 'The model gave no answer.'],
    ['a 429 from the model', () => fakes.send({ status: 429, body: '{"error":{"message":"Rate limit reached"}}' }), 'failed', 'The model service is busy (rate limited). Wait a moment and try again.'],
    ['a 500 from the model', () => fakes.send({ status: 500, body: '{"error":{"message":"Internal error"}}' }), 'failed', 'The model service is unavailable. Try again shortly.'],
  ])('a turn with %s says so in its status row', async (name, script, status, text) => {
    await script();
    await ask(`What about ${name}?`, status);
    const turn = page.locator('[data-testid=turn]').filter({ hasText: `What about ${name}?` });
    await turn.getByText(text).waitFor();
    // A failure's strip keeps its text off the strip's edges.
    if (status === 'failed') await expect(turn.getByTestId('turn-status').evaluate((el) => parseFloat(getComputedStyle(el).paddingLeft))).resolves.toBeGreaterThan(0);
    await settled();
    await page.screenshot({ path: join(ARTIFACTS, `turn-${name.replace(/\W+/g, '-')}.png`) });
  });

  it('shows a focus ring on the composer box and on the pane handle reached with Tab', async () => {
    await ask('Open the panel');
    const composer = page.locator('.pm-composer');
    const ring = () => composer.evaluate((el) => getComputedStyle(el).boxShadow);
    await page.locator('#pm-composer').blur();
    const unfocused = await ring();
    await page.locator('#pm-composer').focus();
    await expect.poll(ring).not.toBe(unfocused);
    await page.getByTestId('bench-toggle').click();
    const handle = page.locator('.pm-handle').first();
    await handle.waitFor();
    await page.locator('#pm-composer').blur();
    await page.getByTestId('bench').waitFor();
    await settled();
    await page.screenshot({ path: join(ARTIFACTS, 'panel-open-1280.png') });
    let reached = false;
    for (let i = 0; i < 80 && !reached; i++) {
      await page.keyboard.press('Tab');
      reached = await handle.evaluate((el) => el === document.activeElement);
    }
    expect(reached).toBe(true);
    await expect(handle.evaluate((el) => getComputedStyle(el, '::before').outlineStyle)).resolves.toBe('solid');
  });

  it('a send while the server is down leaves no turn behind, also once the server is back', async () => {
    await page.goto(PAGE_URL);
    await page.getByTestId('home').waitFor();
    const box = page.locator('#pm-composer');
    const noTurn = async () => {
      await expect(page.getByTestId('pending-turn').count()).resolves.toBe(0);
      await expect(page.locator('main').textContent()).resolves.not.toMatch(/Working/);
    };
    await stack.restart!(async () => {
      await box.fill('Sent while the server is down');
      await box.press('Enter');
      await page.getByText('Network error, check your connection').waitFor({ timeout: 30_000 });
      await expect.poll(() => box.inputValue(), { timeout: 30_000 }).toBe('Sent while the server is down');
      await noTurn();
    });
    await page.getByTestId('home').waitFor();
    await expect.poll(() => page.getByText('Network error, check your connection').count(), { timeout: 30_000 }).toBe(0);
    await noTurn();
    await expect(box.inputValue()).resolves.toBe('Sent while the server is down');
  });

  it('fits a 375 px window without sideways scrolling, and a 600 px drawer holds the focus until Escape', async () => {
    await page.setViewportSize({ width: 375, height: 740 });
    try {
      await page.goto(PAGE_URL);
      await page.locator('#pm-composer').waitFor();
      await expect(page.evaluate(() => document.documentElement.scrollWidth)).resolves.toBeLessThanOrEqual(375);
      await page.screenshot({ path: join(ARTIFACTS, 'window-375.png') });
      // Settings at 375 px: the strip keeps "Back to chat" on one line; Escape goes back.
      await page.locator('header').getByRole('button', { name: 'Sidebar' }).click();
      await page.getByTestId('account-button').click();
      await page.getByTestId('open-settings').click();
      const back = page.getByTestId('settings-back');
      await back.waitFor();
      await settled();
      await page.screenshot({ path: join(ARTIFACTS, 'settings-375.png') });
      await expect(back.evaluate((el) => el.scrollHeight <= el.clientHeight && el.scrollWidth <= el.clientWidth)).resolves.toBe(true);
      await expect(page.evaluate(() => document.documentElement.scrollWidth)).resolves.toBeLessThanOrEqual(375);
      await page.locator('body').press('Escape');
      await page.getByTestId('settings').waitFor({ state: 'detached' });

      await page.setViewportSize({ width: 600, height: 740 });
      const toggle = page.locator('header').getByRole('button', { name: 'Sidebar' });
      await toggle.click();
      const drawer = page.locator('.pm-drawer[data-shown]');
      await drawer.waitFor();
      await expect.poll(() => page.evaluate(() => !!document.activeElement?.closest('.pm-drawer'))).toBe(true);
      for (let i = 0; i < 12; i++) {
        await page.keyboard.press('Tab');
        await expect(page.evaluate(() => !!document.activeElement?.closest('.pm-drawer'))).resolves.toBe(true);
      }
      // Slid in, its content sits where it belongs (focusing it scrolled nothing aside).
      await expect.poll(() => drawer.evaluate((el) => el.getBoundingClientRect().left)).toBe(0);
      await expect(drawer.evaluate((el) => [el.scrollLeft, ...Array.from(el.querySelectorAll('*')).map((c) => c.scrollLeft)].every((x) => x === 0))).resolves.toBe(true);
      await page.screenshot({ path: join(ARTIFACTS, 'drawer-600.png') });
      await page.keyboard.press('Escape');
      await drawer.waitFor({ state: 'hidden' });
      await expect(toggle.evaluate((el) => el === document.activeElement)).resolves.toBe(true);
    } finally {
      await page.setViewportSize({ width: 1280, height: 800 });
    }
  });
});

// The built page in Debian's chromium (never a downloaded browser), served
// from web/dist on an ephemeral loopback port.
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { chromium, type BrowserContext } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';

const dist = join(__dirname, '../../dist');
const browserPath = process.env.CHROMIUM ?? '/usr/bin/chromium';
const ready = existsSync(join(dist, 'index.html')) && existsSync(browserPath);
const TYPES: Record<string, string> = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };

let server: Server;
let base = '';
let profile = '';
let ctx: BrowserContext;

describe.skipIf(!ready)('built page in chromium', () => {
  beforeAll(async () => {
    server = createServer((req, res) => {
      const path = normalize(decodeURIComponent((req.url ?? '/').split('?')[0])).replace(/^(\.\.[/\\])+/, '');
      const file = join(dist, path === '/' ? 'index.html' : path);
      if (!file.startsWith(dist) || !existsSync(file)) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' }).end(readFileSync(file));
    });
    await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
    base = `http://127.0.0.1:${(server.address() as { port: number }).port}/`;
    profile = mkdtempSync(join(tmpdir(), 'pelmora-chromium-'));
    ctx = await chromium.launchPersistentContext(profile, {
      executablePath: browserPath,
      headless: true,
      locale: 'en-US',
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
  });
  afterAll(async () => {
    await ctx?.close();
    server?.close();
    if (profile) rmSync(profile, { recursive: true, force: true });
  });

  test('renders, takes its language from the browser and replaces native tooltips', async () => {
    const page = await ctx.newPage();
    const errors: string[] = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(base, { timeout: 30_000 });
    await expect.poll(() => page.getByTestId('sidebar').locator('span').first().textContent(), { timeout: 30_000 }).toBe('Pelmora');
    expect(await page.getAttribute('html', 'lang')).toBe('en');
    expect(await page.locator('[role="tooltip"].pm-tip').count()).toBe(1);
    expect(errors).toEqual([]);
  });

  test('has its icon: the page names favicon.ico, and it is an icon file with the small sizes', async () => {
    const page = await ctx.newPage();
    await page.goto(base, { timeout: 30_000 });
    const href = await page.evaluate(() => (document.querySelector('link[rel~="icon"]') as HTMLLinkElement | null)?.href);
    expect(href).toBe(`${base}favicon.ico`);
    const res = await fetch(href!);
    expect(res.status).toBe(200);
    const b = Buffer.from(await res.arrayBuffer());
    // ICONDIR: reserved 0, type 1 (icon), then the image count and one 16-byte entry per image (width 0 means 256).
    expect([b.readUInt16LE(0), b.readUInt16LE(2)]).toEqual([0, 1]);
    const sizes = Array.from({ length: b.readUInt16LE(4) }, (_, i) => b[6 + 16 * i] || 256);
    expect(sizes).toEqual(expect.arrayContaining([16, 32]));
  });
});

// Colours as the browser paints them: any CSS colour text (rgb(), color(),
// color-mix() results, ...) read back through a canvas pixel, and the
// contrast ratio of two such colours.
import type { Locator, Page } from 'playwright-core';

export type RGB = [number, number, number];

/** The painted RGB of each CSS colour text, in order. */
export function paint(page: Page, colours: string[]): Promise<RGB[]> {
  return page.evaluate((list) => {
    const c = document.createElement('canvas');
    c.width = c.height = 1;
    const g = c.getContext('2d', { willReadFrequently: true })!;
    return list.map((col) => {
      g.clearRect(0, 0, 1, 1);
      g.fillStyle = '#000';
      g.fillStyle = col;
      g.fillRect(0, 0, 1, 1);
      const d = g.getImageData(0, 0, 1, 1).data;
      return [d[0], d[1], d[2]] as [number, number, number];
    });
  }, colours);
}

/** Computed style properties of an element, painted. */
export async function colours(el: Locator, props: string[]): Promise<RGB[]> {
  const texts = await el.evaluate((node, names) => {
    const cs = getComputedStyle(node);
    return names.map((n) => cs.getPropertyValue(n));
  }, props);
  return paint(el.page(), texts);
}

const lum = ([r, g, b]: RGB) => {
  const ch = (v: number) => {
    const s = v / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * ch(r) + 0.7152 * ch(g) + 0.0722 * ch(b);
};

/** WCAG contrast ratio (1 to 21). */
export function contrast(a: RGB, b: RGB): number {
  const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

export const same = (a: RGB, b: RGB, tol = 2) => a.every((v, i) => Math.abs(v - b[i]) <= tol);

/** Stores a theme and mode choice and reloads the page with it. */
export async function useTheme(page: Page, theme: string, mode: 'light' | 'dark'): Promise<void> {
  await page.evaluate(([t, m]) => localStorage.setItem('pm_prefs', encodeURIComponent(JSON.stringify({ theme: t, mode: m, font: 'geist' }))), [theme, mode]);
  await page.reload();
}

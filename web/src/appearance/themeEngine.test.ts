import { describe, expect, it } from 'vitest';
import { defaultPrefs, type Prefs } from './prefs';
import { fontBlock, singleModeStyle, themeStyle } from './themeEngine';
import { findTheme, sortThemes, THEMES } from './themes';
import { exportTheme, parseThemeImport } from './themeIO';

// eslint-disable-next-line @typescript-eslint/no-explicit-any -- raw theme JSON; the assertions below check it field by field
const files = import.meta.glob<Record<string, any>>('../design-system/themes/*.json', { eager: true, import: 'default' });
const HEX = /^#[0-9a-f]{6}$/;

describe('theme records', () => {
  it('are 31 files, each named by its id, with complete palettes', () => {
    expect(Object.keys(files)).toHaveLength(31);
    for (const [f, t] of Object.entries(files)) {
      expect(f.split('/').pop()).toBe(`${t.id}.json`);
      expect(['pelmora', 'community']).toContain(t.group);
      for (const m of ['light', 'dark']) for (const k of ['background', 'foreground', 'accent']) expect(t[m][k], `${f} ${m}.${k}`).toMatch(HEX);
    }
    expect(THEMES).toHaveLength(31);
  });

  it('sort own themes first by order, then community by name', () => {
    const ids = THEMES.map((t) => t.id);
    expect(ids.slice(0, 3)).toEqual(['vercel', 'high-contrast', 'ayu']);
    expect(ids.at(-1)).toBe('zenburn');
    expect(sortThemes([...THEMES].reverse()).map((t) => t.id)).toEqual(ids);
  });

  it('lookup falls back to vercel', () => {
    expect(findTheme('no-such-theme').id).toBe('vercel');
    expect(findTheme('nord').name).toBe('Nord');
  });
});

describe('ThemeEngine', () => {
  it.each(THEMES.map((t) => [t.id]))('generates all four rule sets for %s', (id) => {
    const t = findTheme(id);
    const css = themeStyle({ ...defaultPrefs(), theme: id, mode: 'system' });
    const light = `--pm-bg:${t.light.background};--pm-fg:${t.light.foreground};--pm-accent:${t.light.accent};color-scheme:light;`;
    const dark = `--pm-bg:${t.dark.background};--pm-fg:${t.dark.foreground};--pm-accent:${t.dark.accent};color-scheme:dark;`;
    expect(css).toBe(`:root{${light}}@media(prefers-color-scheme:dark){:root{${dark}}}:root[data-mode=light]{${light}}:root[data-mode=dark]{${dark}}`);
  });

  it('overlays custom colours on their own mode only', () => {
    const css = singleModeStyle({ ...defaultPrefs(), dark: { accent: '#ff0000' }, light: { background: '#eeeeee' } }, 'dark');
    expect(css).toBe(':root{--pm-bg:#000000;--pm-fg:#ededed;--pm-accent:#ff0000;color-scheme:dark;}');
  });

  it.each<[string, Partial<Prefs>, string]>([
    ['defaults write nothing', { font: 'geist', mono: 'geist-mono', scale: 100 }, ''],
    ['system faces', { font: 'system', mono: 'system' }, '--pm-font:ui-sans-serif,system-ui;--pm-mono:ui-monospace,SFMono-Regular,Menlo,Consolas;'],
    ['installed faces and scale', { font: 'Inter', mono: 'Fira Code', scale: 120 }, '--pm-font:"Inter";--pm-mono:"Fira Code";font-size:120%;'],
  ])('font block: %s', (_n, p, want) => {
    expect(fontBlock({ ...defaultPrefs(), ...p })).toBe(want);
  });
});

describe('theme import and export', () => {
  const pal = { background: '#101010', foreground: '#fafafa', accent: '#ff8800' };
  it.each<[string, string, boolean]>([
    ['both palettes', JSON.stringify({ name: 'x', light: pal, dark: pal }), true],
    ['one palette for both modes', JSON.stringify(pal), true],
    ['a palette missing a colour', JSON.stringify({ light: pal, dark: { ...pal, accent: undefined } }), false],
    ['a short colour', JSON.stringify({ ...pal, accent: '#f80' }), false],
    ['not JSON', '{light', false],
    ['null', 'null', false],
  ])('%s', (_n, text, ok) => {
    const r = parseThemeImport(text);
    expect(r !== null).toBe(ok);
    if (r) expect(r.dark).toEqual(pal);
  });

  it('export gives the effective palettes and imports back', () => {
    const p: Prefs = { ...defaultPrefs(), theme: 'nord', light: { accent: '#123456' } };
    const out = JSON.parse(exportTheme(p));
    expect(out.name).toBe('Nord');
    expect(out.light.accent).toBe('#123456');
    expect(parseThemeImport(exportTheme(p))?.light.accent).toBe('#123456');
  });
});

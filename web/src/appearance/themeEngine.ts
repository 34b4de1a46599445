// Generates the CSS custom properties of a preference record: the content
// of the "pm-theme" style element. One style text serves every mode; the
// chosen one is forced through the root's data-mode attribute.
import type { Palette, Prefs } from './prefs';
import { effectivePalette, THEMES, type Theme } from './themes';

export function paletteBlock(p: Palette, scheme: 'light' | 'dark'): string {
  return `--pm-bg:${p.background};--pm-fg:${p.foreground};--pm-accent:${p.accent};color-scheme:${scheme};`;
}

const quote = (name: string) => `"${name.replace(/["\\]/g, '')}"`;

export function fontBlock(prefs: Prefs): string {
  let out = '';
  if (prefs.font === 'system') out += '--pm-font:ui-sans-serif,system-ui;';
  else if (prefs.font !== 'geist') out += `--pm-font:${quote(prefs.font)};`;
  const mono = prefs.mono ?? 'geist-mono';
  if (mono === 'system') out += '--pm-mono:ui-monospace,SFMono-Regular,Menlo,Consolas;';
  else if (mono !== 'geist-mono') out += `--pm-mono:${quote(mono)};`;
  if (prefs.scale !== undefined && prefs.scale !== 100) out += `font-size:${prefs.scale}%;`;
  return out;
}

export function themeStyle(prefs: Prefs, themes: readonly Theme[] = THEMES): string {
  const light = paletteBlock(effectivePalette(prefs, 'light', themes), 'light');
  const dark = paletteBlock(effectivePalette(prefs, 'dark', themes), 'dark');
  return `:root{${light}${fontBlock(prefs)}}` + `@media(prefers-color-scheme:dark){:root{${dark}}}` + `:root[data-mode=light]{${light}}` + `:root[data-mode=dark]{${dark}}`;
}

/** The style of one mode only: ":root{" + that mode's block + font block + "}". */
export function singleModeStyle(prefs: Prefs, scheme: 'light' | 'dark', themes: readonly Theme[] = THEMES): string {
  return `:root{${paletteBlock(effectivePalette(prefs, scheme, themes), scheme)}${fontBlock(prefs)}}`;
}

/** Writes the style element "pm-theme" and the root's data-mode attribute. */
export function applyPrefs(prefs: Prefs, doc: Document = document, themes: readonly Theme[] = THEMES): void {
  let el = doc.getElementById('pm-theme') as HTMLStyleElement | null;
  if (!el) {
    el = doc.createElement('style');
    el.id = 'pm-theme';
    doc.head.appendChild(el);
  }
  el.textContent = themeStyle(prefs, themes);
  if (prefs.mode === 'system') doc.documentElement.removeAttribute('data-mode');
  else doc.documentElement.setAttribute('data-mode', prefs.mode);
}

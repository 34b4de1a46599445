// The built-in theme records (one JSON file per theme) and their order.
import type { Palette, Prefs } from './prefs';

export interface Theme {
  id: string;
  name: string;
  group: 'pelmora' | 'community';
  order?: number;
  light: Palette;
  dark: Palette;
}

const files = import.meta.glob<Theme>('../design-system/themes/*.json', { eager: true, import: 'default' });

// Names compared without case, then as they are: the order a collator gives
// these names, without setting one up while the page starts (it takes ~10 ms).
function byName(a: string, b: string): number {
  const x = a.toLowerCase();
  const y = b.toLowerCase();
  if (x !== y) return x < y ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

/** Own group first, then community; by order (absent = 100), then by name. */
export function sortThemes(list: readonly Theme[]): Theme[] {
  const rank = (t: Theme) => (t.group === 'pelmora' ? 0 : 1);
  return [...list].sort((a, b) => rank(a) - rank(b) || (a.order ?? 100) - (b.order ?? 100) || byName(a.name, b.name));
}

export const THEMES: readonly Theme[] = sortThemes(Object.values(files));

/** By id, else "vercel", else the first theme. */
export function findTheme(id: string, themes: readonly Theme[] = THEMES): Theme {
  return themes.find((t) => t.id === id) ?? themes.find((t) => t.id === 'vercel') ?? themes[0];
}

/** The theme's palette of one mode overlaid by the record's custom colours. */
export function effectivePalette(prefs: Prefs, scheme: 'light' | 'dark', themes: readonly Theme[] = THEMES): Palette {
  const base = findTheme(prefs.theme, themes)[scheme];
  return { ...base, ...(prefs[scheme] ?? {}) };
}

export const ACCENT_PRESETS: readonly { id: string; color: string }[] = [
  { id: 'blue', color: '#0070f3' },
  { id: 'violet', color: '#8e4ec6' },
  { id: 'pink', color: '#e93d82' },
  { id: 'red', color: '#e5484d' },
  { id: 'orange', color: '#f76b15' },
  { id: 'amber', color: '#ffb224' },
  { id: 'green', color: '#30a46c' },
  { id: 'teal', color: '#12a594' },
];

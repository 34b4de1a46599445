// Theme export ("Copy current theme") and import from pasted JSON.
import { isColor, type Palette, type Prefs } from './prefs';
import { effectivePalette, findTheme, THEMES, type Theme } from './themes';

export function exportTheme(prefs: Prefs, themes: readonly Theme[] = THEMES): string {
  return JSON.stringify(
    {
      name: findTheme(prefs.theme, themes).name,
      light: effectivePalette(prefs, 'light', themes),
      dark: effectivePalette(prefs, 'dark', themes),
    },
    null,
    2,
  );
}

function palette(v: unknown): Palette | null {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  if (!isColor(o.background) || !isColor(o.foreground) || !isColor(o.accent)) return null;
  return { background: o.background, foreground: o.foreground, accent: o.accent };
}

/** Both palettes of a pasted theme, or null when it is not a valid theme. */
export function parseThemeImport(text: string): { light: Palette; dark: Palette } | null {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  const light = palette(o.light);
  const dark = palette(o.dark);
  if (light && dark) return { light, dark };
  const single = palette(o);
  return single ? { light: single, dark: { ...single } } : null;
}

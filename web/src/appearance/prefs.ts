// The preference record: the page's look, kept in local storage under
// "pm_prefs" as the URI-component encoding of its JSON text. Parsing
// validates each field on its own; a value that cannot be decoded at all
// gives the whole default record.

export type Mode = 'system' | 'light' | 'dark';
export type Scale = 90 | 100 | 110 | 120;

export interface Palette {
  background: string;
  foreground: string;
  accent: string;
}

export type CustomColors = Partial<Palette>;

export interface Prefs {
  theme: string;
  mode: Mode;
  font: string;
  mono?: string;
  scale?: Scale;
  light?: CustomColors;
  dark?: CustomColors;
}

export const PREFS_KEY = 'pm_prefs';
export const MODES: readonly Mode[] = ['system', 'light', 'dark'];
export const SCALES: readonly Scale[] = [90, 100, 110, 120];

export function defaultPrefs(): Prefs {
  return { theme: 'vercel', mode: 'dark', font: 'geist' };
}

const THEME_ID = /^[a-z0-9-]{1,40}$/;
const FONT_ID = /^[\p{L}\p{N} ._-]{1,64}$/u;
const COLOR = /^#[0-9a-f]{6}$/i;

export const isColor = (v: unknown): v is string => typeof v === 'string' && COLOR.test(v);
export const isFontId = (v: unknown): v is string => typeof v === 'string' && FONT_ID.test(v);

function parseColors(v: unknown): CustomColors | undefined {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return undefined;
  const src = v as Record<string, unknown>;
  const out: CustomColors = {};
  for (const k of ['accent', 'background', 'foreground'] as const) {
    if (isColor(src[k])) out[k] = src[k] as string;
  }
  return Object.keys(out).length ? out : undefined;
}

/** Validates a decoded value field by field (see the table in the docs of Prefs). */
export function normalizePrefs(v: unknown): Prefs {
  const out = defaultPrefs();
  if (!v || typeof v !== 'object' || Array.isArray(v)) return out;
  const src = v as Record<string, unknown>;
  if (typeof src.theme === 'string' && THEME_ID.test(src.theme)) out.theme = src.theme;
  if (typeof src.mode === 'string' && (MODES as readonly string[]).includes(src.mode)) out.mode = src.mode as Mode;
  if (isFontId(src.font)) out.font = src.font;
  if (isFontId(src.mono)) out.mono = src.mono;
  if (typeof src.scale === 'number' && (SCALES as readonly number[]).includes(src.scale)) out.scale = src.scale as Scale;
  const light = parseColors(src.light);
  if (light) out.light = light;
  const dark = parseColors(src.dark);
  if (dark) out.dark = dark;
  return out;
}

/** Reads a stored text; null, undecodable or unparsable text gives the defaults. */
export function parsePrefs(stored: string | null | undefined): Prefs {
  if (stored == null) return defaultPrefs();
  let value: unknown;
  try {
    value = JSON.parse(decodeURIComponent(stored));
  } catch {
    return defaultPrefs();
  }
  return normalizePrefs(value);
}

export function serializePrefs(p: Prefs): string {
  return encodeURIComponent(JSON.stringify(p));
}

export function loadPrefs(storage: Pick<Storage, 'getItem'> | undefined = globalThis.localStorage): Prefs {
  let text: string | null = null;
  try {
    text = storage?.getItem(PREFS_KEY) ?? null;
  } catch {
    text = null;
  }
  return parsePrefs(text);
}

export function storePrefs(p: Prefs, storage: Pick<Storage, 'setItem'> | undefined = globalThis.localStorage): void {
  try {
    storage?.setItem(PREFS_KEY, serializePrefs(p));
  } catch {
    // storage full or unavailable: the record still applies for this page
  }
}

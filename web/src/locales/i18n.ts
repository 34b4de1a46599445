import en from './en.json';
import zhCN from './zh-CN.json';

/** A nested object whose leaves are texts; keys join member names with ".". */
export type Catalog = { [key: string]: string | Catalog };
export type Values = Record<string, string | number>;

/** The dotted keys of a catalog's texts. */
type KeysOf<C, P extends string = ''> = {
  [K in keyof C & string]: C[K] extends string ? `${P}${K}` : KeysOf<C[K], `${P}${K}.`>;
}[keyof C & string];

/** Every text key, as the English catalog (the fallback of every locale) has them. */
export type CatalogKey = KeysOf<typeof en>;

/**
 * Keys built at run time from a value: a server's error code, or a name
 * whose texts sit under one group. A key without a text shows as itself.
 */
export type BuiltKey =
  | `errors.${string}`
  | `agent.status.${string}`
  | `agent.editor.${string}`
  | `agent.target.${string}`
  | `agent.vusk.${string}`
  | `appearance.accent.${string}`
  | `desktop.menu.${string}`
  | `languages.${string}`;

/** What a translation takes: a catalog key, or a key of a built family. */
export type TextKey = CatalogKey | BuiltKey;

export type Translate = (key: TextKey, values?: Values) => string;

export const catalogs: Record<string, Catalog> = { en, 'zh-CN': zhCN };
export const LOCALES = ['en', 'zh-CN'] as const;
export const DEFAULT_LOCALE = 'zh-CN';

function walk(c: Catalog, key: string): string | undefined {
  let cur: string | Catalog | undefined = c;
  for (const part of key.split('.')) {
    if (cur === undefined || typeof cur === 'string') return undefined;
    cur = Object.prototype.hasOwnProperty.call(cur, part) ? cur[part] : undefined;
  }
  return typeof cur === 'string' ? cur : undefined;
}

/** Replaces each {name} that `values` names; other braces stay as they are. */
export function format(text: string, values?: Values): string {
  if (!values) return text;
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (all, name: string) => (Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : all));
}

/** The translation function: messages, then the fallback, then the key itself. */
export function makeTranslate(messages: Catalog, fallback: Catalog): Translate {
  return (key, values) => format(walk(messages, key) ?? walk(fallback, key) ?? key, values);
}

/** A counted text: the group of a `.one` text (and its `.other`). */
export type PluralKey<K = CatalogKey> = K extends `${infer G}.one` ? G : never;

/** The `.one` or `.other` key of a counted text. */
export function plural(key: PluralKey, n: number): `${PluralKey}.${'one' | 'other'}` {
  return `${key}.${n === 1 ? 'one' : 'other'}`;
}

/**
 * Picks a locale from the preferred-language list (comma-separated, as
 * `navigator.languages` joined): an exact match ignoring case, else the same
 * language part; Simplified Chinese when nothing matches.
 */
export function chooseLocale(available: readonly string[], wanted: string | undefined, preferred: string): string {
  if (wanted && available.includes(wanted)) return wanted;
  for (const entry of preferred.split(',')) {
    const tag = entry.split(';')[0].trim();
    if (!tag) continue;
    const exact = available.find((a) => a.toLowerCase() === tag.toLowerCase());
    if (exact) return exact;
    const lang = tag.split('-')[0];
    const same = available.find((a) => a.split('-')[0] === lang);
    if (same) return same;
  }
  return available.includes(DEFAULT_LOCALE) ? DEFAULT_LOCALE : (available[0] ?? DEFAULT_LOCALE);
}

export interface I18n {
  locale: string;
  t: Translate;
}

/** The page's language, chosen once at start and written to `<html lang>`. */
export function startI18n(): I18n {
  const prefs = typeof navigator !== 'undefined' ? (navigator.languages ?? [navigator.language]).join(',') : '';
  const locale = chooseLocale(LOCALES, undefined, prefs);
  if (typeof document !== 'undefined') document.documentElement.lang = locale;
  const messages = catalogs[locale] ?? catalogs[DEFAULT_LOCALE] ?? {};
  return { locale, t: makeTranslate(messages, catalogs.en ?? {}) };
}

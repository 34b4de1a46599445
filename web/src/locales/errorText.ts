import type { TextKey, Translate } from './i18n';

/**
 * How one place words failures. `texts` gives the text it shows for some
 * codes instead of the catalog's (`too_large` and `file_too_large` as the
 * one large-file text in file views); `otherwise`, where the place has its
 * own sentence for every other code, replaces the catalog's `errors.<code>`.
 */
export interface ErrorTexts {
  texts?: Readonly<Record<string, TextKey>>;
  otherwise?: TextKey;
}

/** The sentence for a code the catalogs have no text for. */
export const GENERIC_ERROR: TextKey = 'errors.internal';

/** File views: a file over the limit reads the same whichever side refused it. */
export const FILE_ERRORS: ErrorTexts = { texts: { too_large: 'errors.too_large', file_too_large: 'errors.too_large' } };

/**
 * The text the page shows for an error code, the one reader of `errors.*`:
 * the place's own text for the code, else the catalog's `errors.<code>`,
 * else the generic sentence. A missing code is "internal".
 */
export function errorText(t: Translate, code: string | undefined, how: ErrorTexts = {}): string {
  const c = code || 'internal';
  const own = how.texts && Object.prototype.hasOwnProperty.call(how.texts, c) ? how.texts[c] : undefined;
  if (own) return t(own);
  if (how.otherwise) return t(how.otherwise);
  const key = `errors.${c}` as const;
  const text = t(key);
  return text === key ? t(GENERIC_ERROR) : text;
}

import { describe, expect, test } from 'vitest';
import { catalogs, LOCALES, makeTranslate, type TextKey } from './i18n';
import { errorText, FILE_ERRORS, type ErrorTexts } from './errorText';

describe('errorText', () => {
  const OP: ErrorTexts = { texts: { file_exists: 'agent.bench.exists' }, otherwise: 'agent.bench.opFailed' };
  // code, how the place words failures, the key whose text shows
  const cases: [string | undefined, ErrorTexts | undefined, TextKey][] = [
    ['network', undefined, 'errors.network'],
    ['no_such_code', undefined, 'errors.internal'],
    ['', undefined, 'errors.internal'],
    [undefined, undefined, 'errors.internal'],
    ['constructor', undefined, 'errors.internal'],
    ['file_too_large', undefined, 'errors.file_too_large'],
    ['file_too_large', FILE_ERRORS, 'errors.too_large'],
    ['too_large', FILE_ERRORS, 'errors.too_large'],
    ['no_such_code', FILE_ERRORS, 'errors.internal'],
    ['network', FILE_ERRORS, 'errors.network'],
    ['file_exists', OP, 'agent.bench.exists'],
    ['network', OP, 'agent.bench.opFailed'],
    ['no_such_code', OP, 'agent.bench.opFailed'],
  ];
  for (const locale of LOCALES) {
    const t = makeTranslate(catalogs[locale], catalogs.en);
    test.each(cases)(`${locale}: %j with %j shows %s`, (code, how, key) => {
      expect(errorText(t, code, how)).toBe(t(key));
    });
  }
  test('the generic sentence is a text of each catalog, not a key', () => {
    for (const locale of LOCALES) {
      const t = makeTranslate(catalogs[locale], catalogs[locale]);
      expect(errorText(t, 'no_such_code')).not.toMatch(/^errors\./);
    }
  });
});

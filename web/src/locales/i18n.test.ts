// @vitest-environment node
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, test } from 'vitest';
import { catalogs, chooseLocale, makeTranslate, plural, LOCALES, type Catalog, type TextKey } from './i18n';

function flatten(c: Catalog, prefix = ''): [string, string][] {
  return Object.entries(c).flatMap(([k, v]) => (typeof v === 'string' ? [[prefix + k, v] as [string, string]] : flatten(v, `${prefix}${k}.`)));
}
const placeholders = (s: string) => [...s.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]).sort();

describe('catalogs', () => {
  const en = flatten(catalogs.en);
  const zh = flatten(catalogs['zh-CN']);

  test('both hold the same keys in the same order, with the group counts', () => {
    expect(zh.map(([k]) => k)).toEqual(en.map(([k]) => k));
    const groups: Record<string, number> = {};
    for (const [k] of en) groups[k.split('.')[0]] = (groups[k.split('.')[0]] ?? 0) + 1;
    expect(en).toHaveLength(531);
    expect(groups).toEqual({
      agent: 329,
      desktop: 42,
      appearance: 34,
      memory: 33,
      errors: 32,
      settings: 17,
      auth: 15,
      prefs: 12,
      account: 9,
      common: 6,
      languages: 2,
    });
  });

  // Codes the server and the hosted service send: each has its own text in
  // both catalogs (never the bare key).
  test.each([
    'invalid_request',
    'not_found',
    'thread_busy',
    'model_error',
    'rate_limited',
    'git_failed',
    'fs_failed',
    'file_exists',
    'nothing_to_commit',
    'invalid_path',
    'sandbox_unavailable',
    'outside_folder',
    'not_a_folder',
    'file_too_large',
    'too_large',
    'payload_too_large',
    'unsupported_file',
    'signed_out',
    'unauthorized',
    'forbidden',
    'too_many_requests',
    'invalid_phone',
    'invalid_code',
    'sms_failed',
    'internal',
    'network',
  ])('error code %s has a text in en and zh-CN', (code) => {
    for (const c of [catalogs.en, catalogs['zh-CN']]) {
      const text = makeTranslate(c, c)(`errors.${code}`);
      expect(text).not.toBe(`errors.${code}`);
      expect(text.trim()).not.toBe('');
    }
  });

  // zh-CN keeps the product's word for the agent, as every other text does.
  test('zh-CN calls the agent "Agent" throughout', () => {
    expect(zh.filter(([, v]) => v.includes('智能体')).map(([k]) => k)).toEqual([]);
    expect(zh.filter(([, v]) => v.includes('Agent')).length).toBeGreaterThan(10);
  });

  test('placeholders are the same in both, and counted texts come in pairs', () => {
    const zhMap = new Map(zh);
    const differ = en.filter(([k, v]) => placeholders(v).join() !== placeholders(zhMap.get(k)!).join());
    expect(differ).toEqual([]);
    for (const [k] of en) {
      if (k.endsWith('.one')) expect(zhMap.has(k.replace(/\.one$/, '.other'))).toBe(true);
    }
    expect(zh.filter(([, v]) => v.trim() === '')).toEqual([]);
  });

  test('every catalog key used in the sources exists', () => {
    const keys = new Set(en.map(([k]) => k));
    const used: string[] = [];
    const root = join(__dirname, '..');
    const visit = (dir: string) => {
      for (const name of readdirSync(dir)) {
        const p = join(dir, name);
        if (statSync(p).isDirectory()) visit(p);
        else if (/\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name)) {
          const text = readFileSync(p, 'utf8');
          for (const m of text.matchAll(/\bt\(\s*["'`]([a-zA-Z][\w.-]*)["'`]/g)) used.push(m[1]);
          for (const m of text.matchAll(/["'`]((?:agent|errors|common|auth|account|prefs|settings|appearance|memory|desktop|languages)\.[\w.-]+[\w])["'`]/g)) used.push(m[1]);
        }
      }
    };
    visit(root);
    expect(used.length).toBeGreaterThan(0);
    // A counted text is used by its group (`plural` picks `.one` or `.other`).
    expect([...new Set(used)].filter((k) => !keys.has(k) && !keys.has(`${k}.one`))).toEqual([]);
  });
});

describe('lookup', () => {
  const t = makeTranslate(catalogs['zh-CN'], catalogs.en);
  const tEn = makeTranslate(catalogs.en, catalogs.en);
  test.each<[string, string, Record<string, string | number> | undefined, string]>([
    ['a text with its value', 'auth.resend', { seconds: 9 }, 'Resend in 9s'],
    ['no values keeps the braces', 'auth.resend', undefined, 'Resend in {seconds}s'],
    ['a value not given keeps its braces', 'agent.bench.turnStats', { items: 3 }, '3 steps, {tools} tool calls'],
    ['a key missing from both shows the key', 'errors.no_such_code', undefined, 'errors.no_such_code'],
    ['a group is not a text', 'agent.bench', undefined, 'agent.bench'],
  ])('%s', (_, key, values, want) => {
    // Any text reaches the lookup here, keys without a text included.
    expect(tEn(key as TextKey, values)).toBe(want);
  });

  test('messages first, then the English fallback', () => {
    const partial = makeTranslate({ common: { save: '保存' } }, catalogs.en);
    expect(partial('common.save')).toBe('保存');
    expect(partial('common.back')).toBe('Back');
    expect(t('languages.en')).toBe('English');
  });

  test('plural keys', () => {
    expect([0, 1, 2].map((n) => tEn(plural('agent.flow.commands', n), { n }))).toEqual(['ran 0 commands', 'ran a command', 'ran 2 commands']);
  });
});

describe('locale choice', () => {
  test.each([
    ['en-US,en', 'en'],
    ['zh-TW', 'zh-CN'],
    ['fr-FR,de', 'zh-CN'],
    ['ZH-cn', 'zh-CN'],
    ['', 'zh-CN'],
    ['de;q=0.9, en-GB;q=0.8', 'en'],
  ])('%j chooses %s', (prefs, want) => {
    expect(chooseLocale(LOCALES, undefined, prefs)).toBe(want);
  });
  test('an explicit wish that is available wins', () => {
    expect(chooseLocale(LOCALES, 'en', 'zh-CN')).toBe('en');
  });
});

describe('file size errors', () => {
  test('too_large and file_too_large show the same large-file text in file views', async () => {
    const { errorText, FILE_ERRORS } = await import('./errorText');
    for (const locale of LOCALES) {
      const t = makeTranslate(catalogs[locale], catalogs.en);
      expect(errorText(t, 'file_too_large', FILE_ERRORS)).toBe(t('errors.too_large'));
      expect(errorText(t, 'too_large', FILE_ERRORS)).toBe(t('errors.too_large'));
      expect(errorText(t, 'network', FILE_ERRORS)).toBe(t('errors.network'));
    }
  });
});

describe('typed keys', () => {
  test('the compiler refuses a key the English catalog lacks, outside the built families', () => {
    const t = makeTranslate(catalogs.en, catalogs.en);
    // @ts-expect-error -- no such text
    expect(t('common.nosuch')).toBe('common.nosuch');
    // @ts-expect-error -- a group, not a text
    expect(t('agent.bench')).toBe('agent.bench');
    expect(t('errors.some_new_code')).toBe('errors.some_new_code');
    expect(t(plural('agent.flow.files', 2), { n: 2 })).toBe('edited 2 files');
  });
});

import { describe, expect, it } from 'vitest';
import { asAddress, matchPaths, withScheme } from './address';

describe('new-tab search field', () => {
  it.each<[string, string | undefined]>([
    ['example.com', 'https://example.com'],
    ['docs.my-site.dev:8080/guide/intro', 'https://docs.my-site.dev:8080/guide/intro'],
    ['localhost:3000', 'https://localhost:3000'],
    ['localhost', 'https://localhost'],
    ['  HTTP://x  ', 'HTTP://x'],
    ['https://a.b/c?d=1', 'https://a.b/c?d=1'],
    ['readme', undefined],
    ['src/app.tsx', undefined],
    ['two words.com', undefined],
    ['', undefined],
  ])('%s', (text, want) => {
    expect(asAddress(text)).toBe(want);
  });

  it('matches up to 8 changed paths, case-insensitively', () => {
    const paths = Array.from({ length: 10 }, (_, i) => `src/Page${i}.tsx`);
    expect(matchPaths(paths, ' page1')).toEqual(['src/Page1.tsx']);
    expect(matchPaths(paths, 'SRC')).toHaveLength(8);
    expect(matchPaths(paths, '  ')).toEqual([]);
    expect([withScheme(' Https://x.dev '), withScheme('x.dev')]).toEqual(['Https://x.dev', 'https://x.dev']);
  });
});

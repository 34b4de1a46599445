import { describe, expect, it } from 'vitest';
import { cleanName, joinPath, moveUnder, parentOf, relativeChangePath, withAncestors } from './paths';

describe('paths', () => {
  it.each([
    ['/workspace/src/a.ts', 'src/a.ts'],
    ['/workspace-old/a.ts', '/workspace-old/a.ts'],
    ['/workspace', ''],
    ['./a.txt', 'a.txt'],
    ['/workspace/./a.txt', 'a.txt'],
    ['src/a.ts', 'src/a.ts'],
    ['/etc/hosts', '/etc/hosts'],
  ])('change path %s -> %s', (p, want) => {
    expect(relativeChangePath(p)).toBe(want);
  });

  it("joins, splits and moves paths from the root '.'", () => {
    expect(joinPath('.', 'a')).toBe('a');
    expect(joinPath('src', 'a')).toBe('src/a');
    expect(parentOf('a')).toBe('.');
    expect(parentOf('src/lib/a')).toBe('src/lib');
    expect(withAncestors('a/b/c')).toEqual(['a', 'a/b', 'a/b/c']);
    expect(withAncestors('.')).toEqual([]);
    expect(moveUnder('src/lib/a', 'src', 'code')).toBe('code/lib/a');
    expect(moveUnder('srcx/a', 'src', 'code')).toBe('srcx/a');
    expect(moveUnder('src', 'src', 'code')).toBe('code');
  });

  it.each([
    ['  /name/ ', 'name'],
    ['//a/b//', 'a/b'],
    ['x.txt', 'x.txt'],
    [' / ', ''],
  ])('name field text %j -> %j', (text, want) => {
    expect(cleanName(text)).toBe(want);
  });
});

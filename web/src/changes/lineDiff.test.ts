import { describe, expect, it } from 'vitest';
import { lineDiff, splitLines } from './lineDiff';

const lines = (...l: string[]) => l.join('\n') + '\n';
const letters = (s: string) => lines(...s.split(''));

describe('lineDiff', () => {
  it.each([
    ['equal texts', 'a\nb\n', 'a\nb\n', ''],
    ['both empty', '', '', ''],
    ['only the final line break differs', 'a', 'a\n', ''],
    ['a new file', '', 'x\ny\n', '@@ -1,0 +1,2 @@\n+x\n+y'],
    ['a deleted file', 'a\nb\nc\n', '', '@@ -1,3 +1,0 @@\n-a\n-b\n-c'],
    ['one replaced line', 'a\n', 'b\n', '@@ -1,1 +1,1 @@\n-a\n+b'],
    ['a, b, c against a, x, c', letters('abc'), letters('axc'), '@@ -1,3 +1,3 @@\n a\n-b\n+x\n c'],
    ['d changed in a..g', letters('abcdefg'), letters('abcDefg'), '@@ -2,5 +2,5 @@\n b\n c\n-d\n+D\n e\n f'],
    ['lines 1 and 7 of ten: two hunks', letters('abcdefghij'), letters('AbcdefGhij'), '@@ -1,3 +1,3 @@\n-a\n+A\n b\n c\n@@ -5,5 +5,5 @@\n e\n f\n-g\n+G\n h\n i'],
    ['lines 1 and 6 of ten: one hunk', letters('abcdefghij'), letters('AbcdeFghij'), '@@ -1,8 +1,8 @@\n-a\n+A\n b\n c\n d\n e\n-f\n+F\n g\n h'],
    ['an insertion at the end', letters('ab'), letters('abc'), '@@ -1,2 +1,3 @@\n a\n b\n+c'],
    ['a carriage return is part of the line', 'a\r\nb\n', 'a\nb\n', '@@ -1,2 +1,2 @@\n-a\r\n+a\n b'],
  ])('%s', (_name, oldText, newText, want) => {
    expect(lineDiff(oldText, newText)).toBe(want);
  });

  it('splits lines with one final line break dropped', () => {
    expect(splitLines('')).toEqual([]);
    expect(splitLines('\n')).toEqual(['']);
    expect(splitLines('a\n\n')).toEqual(['a', '']);
    expect(splitLines('a')).toEqual(['a']);
  });

  // Applying the diff's hunks to the old lines must give the new lines, for
  // many random edits (the hunk numbers and counts are what this checks).
  it('gives hunks that turn the old lines into the new ones', () => {
    let seed = 7;
    const rand = (n: number) => {
      seed = (seed * 1103515245 + 12345) & 0x7fffffff;
      return seed % n;
    };
    for (let round = 0; round < 300; round++) {
      const old: string[] = [];
      for (let k = rand(30); k > 0; k--) old.push('l' + rand(6));
      const next = [...old];
      for (let e = rand(5); e >= 0; e--) {
        const at = rand(next.length + 1);
        const kind = rand(3);
        if (kind === 0) next.splice(at, 0, 'n' + rand(4));
        else if (kind === 1 && next.length) next.splice(Math.min(at, next.length - 1), 1);
        else if (next.length) next[Math.min(at, next.length - 1)] = 'c' + rand(4);
      }
      const oldText = old.length ? lines(...old) : '';
      const newText = next.length ? lines(...next) : '';
      const diff = lineDiff(oldText, newText);
      expect(apply(old, diff)).toEqual(next);
    }
  });
});

function apply(old: string[], diff: string): string[] {
  if (diff === '') return [...old];
  const out: string[] = [];
  let at = 0; // next old line (from 0)
  const rows = diff.split('\n');
  for (let r = 0; r < rows.length;) {
    const h = /^@@ -(\d+),(\d+) \+(\d+),(\d+) @@$/.exec(rows[r]);
    if (!h) throw new Error('bad header ' + rows[r]);
    const oldStart = Number(h[1]) - 1;
    expect(Number(h[3]) - 1).toBe(out.length + (oldStart - at));
    while (at < oldStart) out.push(old[at++]);
    let oldCount = 0;
    let newCount = 0;
    for (r++; r < rows.length && !rows[r].startsWith('@@'); r++) {
      const op = rows[r][0];
      const text = rows[r].slice(1);
      if (op !== '+') {
        expect(old[at]).toBe(text);
        at++;
        oldCount++;
      }
      if (op !== '-') {
        out.push(text);
        newCount++;
      }
    }
    expect([oldCount, newCount]).toEqual([Number(h[2]), Number(h[4])]);
  }
  while (at < old.length) out.push(old[at++]);
  return out;
}

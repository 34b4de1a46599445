import { describe, expect, it } from 'vitest';
import { diffOps, lineDiff, splitLines } from './lineDiff';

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

// The table walk as it stood before the edit script was bounded: the
// reference the bounded one must match wherever that table fits.
function tableDiff(a: string[], b: string[]): string {
  const n = a.length;
  const m = b.length;
  const w = m + 1;
  const table = new Uint32Array((n + 1) * w);
  for (let i = n - 1; i >= 0; i--) for (let j = m - 1; j >= 0; j--) table[i * w + j] = a[i] === b[j] ? table[(i + 1) * w + j + 1] + 1 : Math.max(table[(i + 1) * w + j], table[i * w + j + 1]);
  const ops: string[] = [];
  let i = 0;
  let j = 0;
  while (i < n && j < m) {
    if (a[i] === b[j]) ops.push(' ' + a[(j++, i++)]);
    else if (table[(i + 1) * w + j] >= table[i * w + j + 1]) ops.push('-' + a[i++]);
    else ops.push('+' + b[j++]);
  }
  for (; i < n; i++) ops.push('-' + a[i]);
  for (; j < m; j++) ops.push('+' + b[j]);
  return ops.join('\n');
}
const script = (a: string[], b: string[]) => {
  const ops = diffOps(a, b);
  let i = 0;
  let j = 0;
  return ops.map((op) => (op === '+' ? '+' + b[j++] : op === '-' ? '-' + a[i++] : ' ' + a[(j++, i++)])).join('\n');
};

describe('diffOps', () => {
  it('matches the full table walk on small inputs, edit for edit', () => {
    let seed = 11;
    const rand = (n: number) => {
      seed = (seed * 1103515245 + 12345) & 0x7fffffff;
      return seed % n;
    };
    for (let round = 0; round < 400; round++) {
      const a = Array.from({ length: rand(40) }, () => 'l' + rand(5));
      const b = [...a];
      for (let e = rand(8); e >= 0; e--) {
        const at = rand(b.length + 1);
        if (rand(2)) b.splice(at, 0, 'l' + rand(7));
        else if (b.length) b.splice(Math.min(at, b.length - 1), 1);
      }
      expect(script(a, b)).toBe(tableDiff(a, b));
    }
  });

  // Over the table's cap: 16,000 lines with edits spread through the whole
  // text (no common head or tail to trim away).
  it.each([
    ['one line in twenty changed', (l: string, i: number) => (i % 20 === 7 ? l + ' changed' : l)],
    ['every line changed', (l: string) => l + '!'],
  ])('gives a minimal and correct script for 16,000 lines: %s', (_name, edit) => {
    const a = Array.from({ length: 16_000 }, (_, i) => `line ${i}`);
    const b = a.map(edit);
    b[0] = 'first';
    b[b.length - 1] = 'last';
    const ops = diffOps(a, b);
    const out: string[] = [];
    let i = 0;
    let j = 0;
    for (const op of ops) {
      if (op === ' ') {
        expect(a[i]).toBe(b[j]);
        out.push(a[i++]);
        j++;
      } else if (op === '-') i++;
      else out.push(b[j++]);
    }
    expect([i, j]).toEqual([a.length, b.length]);
    expect(out).toEqual(b);
    const changed = b.filter((l, k) => l !== a[k]).length;
    const edits = ops.filter((o) => o !== ' ').length;
    // Replacing whole is the answer only when nothing is left in common.
    expect(edits).toBe(changed === a.length ? 2 * a.length : 2 * changed);
  });
});

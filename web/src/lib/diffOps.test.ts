import { describe, expect, it } from 'vitest';
import { diffOps } from './diffOps';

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

// The edit script between two lists of lines, in bounded space: the line
// diffs of the page (a memory revision, a conflict's compare, the line
// breaks a save puts back) are built on it.

/** One step of an edit script: a line both texts hold, one only the old holds, or one only the new holds. */
export type Op = ' ' | '-' | '+';

/**
 * Cells of the longest-common-subsequence table a diff may build (16 MB);
 * beyond it the difference is found by the shortest-edit-script search,
 * whose remembered fronts are held to the same size.
 */
const TABLE_CAP = 4_000_000;
const MAX_EDITS = 2000;

/**
 * The edit script turning the lines `a` into `b`, in linear space: a common
 * head is kept as is; what follows is walked over a longest-common-subsequence
 * table while that fits the cap; a larger pair is trimmed of its common tail
 * too and searched for the shortest edit script; a middle that needs more
 * than 2000 edits is shown as replaced whole.
 */
export function diffOps(a: readonly string[], b: readonly string[]): Op[] {
  const n = a.length;
  const m = b.length;
  let head = 0;
  while (head < n && head < m && a[head] === b[head]) head++;
  const ops: Op[] = new Array<Op>(head).fill(' ');
  if ((n - head + 1) * (m - head + 1) <= TABLE_CAP) {
    tableWalk(a, head, n, b, head, m, ops);
    return ops;
  }
  let tail = 0;
  while (tail < n - head && tail < m - head && a[n - 1 - tail] === b[m - 1 - tail]) tail++;
  const aEnd = n - tail;
  const bEnd = m - tail;
  if ((aEnd - head + 1) * (bEnd - head + 1) <= TABLE_CAP) tableWalk(a, head, aEnd, b, head, bEnd, ops);
  else if (!shortestEdits(a, head, aEnd, b, head, bEnd, ops)) {
    for (let i = head; i < aEnd; i++) ops.push('-');
    for (let j = head; j < bEnd; j++) ops.push('+');
  }
  for (let k = 0; k < tail; k++) ops.push(' ');
  return ops;
}

/** The table walk over a[a0..a1) and b[b0..b1): equal lines first, then a deletion where it keeps the longest common subsequence. */
function tableWalk(a: readonly string[], a0: number, a1: number, b: readonly string[], b0: number, b1: number, ops: Op[]) {
  const n = a1 - a0;
  const m = b1 - b0;
  const w = m + 1;
  // table[i * w + j]: length of the longest common subsequence of a[i..] and b[j..].
  const table = new Uint32Array((n + 1) * w);
  for (let i = n - 1; i >= 0; i--) {
    for (let j = m - 1; j >= 0; j--) {
      table[i * w + j] = a[a0 + i] === b[b0 + j] ? table[(i + 1) * w + j + 1] + 1 : Math.max(table[(i + 1) * w + j], table[i * w + j + 1]);
    }
  }
  let i = 0;
  let j = 0;
  while (i < n && j < m) {
    if (a[a0 + i] === b[b0 + j]) {
      ops.push(' ');
      i++;
      j++;
    } else if (table[(i + 1) * w + j] >= table[i * w + j + 1]) {
      ops.push('-');
      i++;
    } else {
      ops.push('+');
      j++;
    }
  }
  for (; i < n; i++) ops.push('-');
  for (; j < m; j++) ops.push('+');
}

/**
 * The shortest edit script of a[a0..a1) and b[b0..b1) by the greedy search
 * over diagonals, remembering each round's front (about edits² numbers);
 * false when it needs more than MAX_EDITS edits.
 */
function shortestEdits(a: readonly string[], a0: number, a1: number, b: readonly string[], b0: number, b1: number, ops: Op[]): boolean {
  const n = a1 - a0;
  const m = b1 - b0;
  const limit = Math.min(MAX_EDITS, n + m);
  const off = limit + 1;
  const v = new Int32Array(2 * limit + 3);
  // fronts[d]: v[-d-1 .. d+1] before round d.
  const fronts: Int32Array[] = [];
  let found = -1;
  for (let d = 0; d <= limit && found < 0; d++) {
    fronts.push(v.slice(off - d - 1, off + d + 2));
    for (let k = -d; k <= d; k += 2) {
      let x = k === -d || (k !== d && v[off + k - 1] < v[off + k + 1]) ? v[off + k + 1] : v[off + k - 1] + 1;
      let y = x - k;
      while (x < n && y < m && a[a0 + x] === b[b0 + y]) {
        x++;
        y++;
      }
      v[off + k] = x;
      if (x >= n && y >= m) {
        found = d;
        break;
      }
    }
  }
  if (found < 0) return false;
  const back: Op[] = [];
  let x = n;
  let y = m;
  for (let d = found; d >= 0; d--) {
    const f = fronts[d];
    const at = (k: number) => f[k + d + 1];
    const k = x - y;
    const prevK = k === -d || (k !== d && at(k - 1) < at(k + 1)) ? k + 1 : k - 1;
    const px = at(prevK);
    const py = px - prevK;
    while (x > px && y > py) {
      back.push(' ');
      x--;
      y--;
    }
    if (d > 0) {
      if (x === px) {
        back.push('+');
        y--;
      } else {
        back.push('-');
        x--;
      }
    }
  }
  for (let k = back.length - 1; k >= 0; k--) ops.push(back[k]);
  return true;
}

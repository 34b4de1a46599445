// Line diff of two texts in the unified style, as the memory manager shows
// a revision against the current text: a longest-common-subsequence walk over
// whole lines, hunks with two lines of context, and hunk headers that always
// give both counts ("@@ -p,r +m,i @@").

/** The lines of a text: one final line break dropped, then cut at "\n". */
export function splitLines(text: string): string[] {
  if (text === '') return [];
  const body = text.endsWith('\n') ? text.slice(0, -1) : text;
  return body.split('\n');
}

type Op = ' ' | '-' | '+';

const CONTEXT = 2;

/** The unified diff of `oldText` against `newText`; "" when nothing differs. */
export function lineDiff(oldText: string, newText: string): string {
  if (oldText === newText) return '';
  const a = splitLines(oldText);
  const b = splitLines(newText);
  const n = a.length;
  const m = b.length;
  const w = m + 1;
  // table[i * w + j]: length of the longest common subsequence of a[i..] and b[j..].
  const table = new Uint32Array((n + 1) * w);
  for (let i = n - 1; i >= 0; i--) {
    for (let j = m - 1; j >= 0; j--) {
      table[i * w + j] = a[i] === b[j] ? table[(i + 1) * w + j + 1] + 1 : Math.max(table[(i + 1) * w + j], table[i * w + j + 1]);
    }
  }

  const ops: Op[] = [];
  const texts: string[] = [];
  const push = (op: Op, text: string) => {
    ops.push(op);
    texts.push(text);
  };
  let i = 0;
  let j = 0;
  while (i < n && j < m) {
    if (a[i] === b[j]) {
      push(' ', a[i]);
      i++;
      j++;
    } else if (table[(i + 1) * w + j] >= table[i * w + j + 1]) {
      push('-', a[i]);
      i++;
    } else {
      push('+', b[j]);
      j++;
    }
  }
  for (; i < n; i++) push('-', a[i]);
  for (; j < m; j++) push('+', b[j]);

  const count = ops.length;
  const marked = new Uint8Array(count);
  for (let k = 0; k < count; k++) {
    if (ops[k] === ' ') continue;
    for (let x = Math.max(0, k - CONTEXT); x <= Math.min(count - 1, k + CONTEXT); x++) marked[x] = 1;
  }

  const out: string[] = [];
  let oldLine = 1;
  let newLine = 1;
  let k = 0;
  while (k < count) {
    if (!marked[k]) {
      oldLine++;
      newLine++;
      k++;
      continue;
    }
    let end = k;
    while (end < count && marked[end]) end++;
    let oldCount = 0;
    let newCount = 0;
    for (let x = k; x < end; x++) {
      if (ops[x] !== '+') oldCount++;
      if (ops[x] !== '-') newCount++;
    }
    out.push(`@@ -${oldLine},${oldCount} +${newLine},${newCount} @@`);
    for (let x = k; x < end; x++) out.push(ops[x] + texts[x]);
    oldLine += oldCount;
    newLine += newCount;
    k = end;
  }
  return out.join('\n');
}

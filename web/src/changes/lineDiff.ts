// Line diff of two texts in the unified style, as the memory manager shows
// a revision against the current text: an edit script over whole lines
// (`diffOps`), hunks with two lines of context, and hunk headers that always
// give both counts ("@@ -p,r +m,i @@").
import { diffOps } from '../lib/diffOps';

/** The lines of a text: one final line break dropped, then cut at "\n". */
export function splitLines(text: string): string[] {
  if (text === '') return [];
  const body = text.endsWith('\n') ? text.slice(0, -1) : text;
  return body.split('\n');
}

const CONTEXT = 2;

/** The unified diff of `oldText` against `newText`; "" when nothing differs. */
export function lineDiff(oldText: string, newText: string): string {
  if (oldText === newText) return '';
  const a = splitLines(oldText);
  const b = splitLines(newText);
  const ops = diffOps(a, b);
  const texts: string[] = new Array<string>(ops.length);
  let i = 0;
  let j = 0;
  for (let k = 0; k < ops.length; k++) {
    if (ops[k] === '+') texts[k] = b[j++];
    else {
      texts[k] = a[i++];
      if (ops[k] === ' ') j++;
    }
  }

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

// Line breaks of edited files. The editor works on lines without their
// breaks; a save puts back each line's own break (CRLF, LF or a bare CR),
// so that a file with mixed breaks keeps every line nobody edited byte for
// byte. New lines take the break the file mostly uses.
import { diffOps } from '../lib/diffOps';

const BREAK = /\r\n|\r|\n/g;

/** A text cut into lines and the break after each (the last line has ""). */
export function splitWithBreaks(text: string): { lines: string[]; breaks: string[] } {
  const lines: string[] = [];
  const breaks: string[] = [];
  let at = 0;
  for (const m of text.matchAll(BREAK)) {
    lines.push(text.slice(at, m.index));
    breaks.push(m[0]);
    at = m.index + m[0].length;
  }
  lines.push(text.slice(at));
  breaks.push('');
  return { lines, breaks };
}

/** The line break a text mostly uses (CRLF, CR or LF; LF on a tie or without any). */
export function detectLineBreak(text: string): '\n' | '\r\n' | '\r' {
  let crlf = 0;
  let cr = 0;
  let lf = 0;
  for (const m of text.matchAll(BREAK)) {
    if (m[0] === '\r\n') crlf++;
    else if (m[0] === '\r') cr++;
    else lf++;
  }
  if (crlf > lf && crlf >= cr) return '\r\n';
  if (cr > lf && cr > crlf) return '\r';
  return '\n';
}

/** Every line break of a text (CRLF, CR or LF) as `to`. */
export function withLineBreak(text: string, to: string): string {
  return text.replace(/\r\n?|\n/g, to);
}

/**
 * The edited lines (`edited`, joined with "\n") with the breaks of `base`:
 * a line kept from the base keeps its break, an edited line takes the break
 * of the line it replaced, and a line added beyond those takes the break the
 * base mostly uses.
 */
export function restoreLineBreaks(base: string, edited: string): string {
  const old = splitWithBreaks(base);
  const lines = edited.split('\n');
  const usual = detectLineBreak(base);
  const ops = diffOps(old.lines, lines);
  const out: string[] = [];
  const last = lines.length - 1;
  const put = (j: number, brk: string) => out.push(lines[j], j === last ? '' : brk || usual);
  let i = 0;
  let j = 0;
  for (let k = 0; k < ops.length;) {
    if (ops[k] === ' ') {
      put(j++, old.breaks[i++]);
      k++;
      continue;
    }
    // A run of edits: its new lines take the breaks of the lines it removed, in order.
    const replaced: string[] = [];
    let end = k;
    for (; end < ops.length && ops[end] !== ' '; end++) if (ops[end] === '-') replaced.push(old.breaks[i++]);
    let taken = 0;
    for (; k < end; k++) if (ops[k] === '+') put(j++, replaced[taken++] ?? '');
  }
  return out.join('');
}

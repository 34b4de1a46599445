// The unified-diff reader behind every diff view: hunks with numbered lines,
// the rows of the split and unified layouts, in-line change marks and the
// unchanged gaps between hunks.

export type LineKind = 'add' | 'del' | 'ctx';

export interface DiffLine {
  kind: LineKind;
  text: string;
  old?: number;
  new?: number;
}

export interface Hunk {
  oldStart: number;
  oldLines: number;
  newStart: number;
  newLines: number;
  lines: DiffLine[];
  /** Read from lines without a hunk header: no line numbers known. */
  bare?: boolean;
}

const HUNK_HEADER = /^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@/;

/** Reads the hunks of a unified diff; text before the first hunk is ignored. */
export function parseDiff(text: string): Hunk[] {
  const hunks: Hunk[] = [];
  let cur: Hunk | undefined;
  let oldNo = 0;
  let newNo = 0;
  let oldSeen = 0;
  let newSeen = 0;
  for (const raw of text.split('\n')) {
    const line = raw.endsWith('\r') ? raw.slice(0, -1) : raw;
    const h = HUNK_HEADER.exec(line);
    if (h) {
      cur = {
        oldStart: Number(h[1]),
        oldLines: h[2] === undefined ? 1 : Number(h[2]),
        newStart: Number(h[3]),
        newLines: h[4] === undefined ? 1 : Number(h[4]),
        lines: [],
      };
      hunks.push(cur);
      oldNo = cur.oldStart;
      newNo = cur.newStart;
      oldSeen = 0;
      newSeen = 0;
      continue;
    }
    if (!cur) continue;
    const c = line[0];
    if (c === '\\') continue;
    if (c === '+') {
      cur.lines.push({ kind: 'add', text: line.slice(1), new: newNo++ });
      newSeen++;
    } else if (c === '-') {
      cur.lines.push({ kind: 'del', text: line.slice(1), old: oldNo++ });
      oldSeen++;
    } else if (c === ' ' || (line === '' && (oldSeen < cur.oldLines || newSeen < cur.newLines))) {
      cur.lines.push({ kind: 'ctx', text: line.slice(1), old: oldNo++, new: newNo++ });
      oldSeen++;
      newSeen++;
    }
  }
  return hunks;
}

const FILE_HEADER = /^(diff |index |--- |\+\+\+ |new file|deleted file|similarity |dissimilarity |rename |copy |old mode|new mode|Binary files )/;

/**
 * The lines of a diff that has no hunk header at all (the file headers
 * followed by bare "+", "-" and " " lines, as some tools write them): one
 * hunk without line numbers. Undefined when there is no such line either.
 */
export function headerlessHunk(text: string): Hunk | undefined {
  const lines: DiffLine[] = [];
  let oldLines = 0;
  let newLines = 0;
  for (const raw of text.split('\n')) {
    const line = raw.endsWith('\r') ? raw.slice(0, -1) : raw;
    if (lines.length === 0 && FILE_HEADER.test(line)) continue;
    const c = line[0];
    if (c === '+') {
      lines.push({ kind: 'add', text: line.slice(1) });
      newLines++;
    } else if (c === '-') {
      lines.push({ kind: 'del', text: line.slice(1) });
      oldLines++;
    } else if (c === ' ') {
      lines.push({ kind: 'ctx', text: line.slice(1) });
      oldLines++;
      newLines++;
    }
  }
  return lines.length ? { oldStart: 0, oldLines, newStart: 0, newLines, lines, bare: true } : undefined;
}

/** Lines of a diff that start with "+" (not "+++") and "-" (not "---"). */
export function countDiff(diff: string | undefined): { add: number; del: number } {
  let add = 0;
  let del = 0;
  if (diff) {
    for (const line of diff.split('\n')) {
      if (line.startsWith('+') && !line.startsWith('+++')) add++;
      else if (line.startsWith('-') && !line.startsWith('---')) del++;
    }
  }
  return { add, del };
}

/** The marker line the server keeps in place of a change too large to keep. */
export const TOO_LARGE_MARKER = '\\ diff too large to keep';

export function isTooLargeMarker(diff: string | undefined): boolean {
  // The cheap test first: most diffs do not hold the marker text at all.
  if (!diff || !diff.includes(TOO_LARGE_MARKER)) return false;
  return diff.split('\n').some((l) => l.replace(/\r$/, '') === TOO_LARGE_MARKER);
}

/** One row of the split layout: either side may be missing (a hatched cell). */
export interface SplitRow {
  left?: DiffLine;
  right?: DiffLine;
}

/**
 * Rows of one hunk. A context line is one row (both sides in split); a run
 * of removed lines followed by a run of added lines is paired by position in
 * split, and listed removals-then-additions in unified.
 */
export function splitRows(lines: readonly DiffLine[]): SplitRow[] {
  const rows: SplitRow[] = [];
  let i = 0;
  while (i < lines.length) {
    const l = lines[i];
    if (l.kind === 'ctx') {
      rows.push({ left: l, right: l });
      i++;
      continue;
    }
    const dels: DiffLine[] = [];
    while (i < lines.length && lines[i].kind === 'del') dels.push(lines[i++]);
    const adds: DiffLine[] = [];
    while (i < lines.length && lines[i].kind === 'add') adds.push(lines[i++]);
    for (let k = 0; k < Math.max(dels.length, adds.length); k++) rows.push({ left: dels[k], right: adds[k] });
  }
  return rows;
}

export function unifiedRows(lines: readonly DiffLine[]): DiffLine[] {
  const out: DiffLine[] = [];
  let i = 0;
  while (i < lines.length) {
    if (lines[i].kind === 'ctx') {
      out.push(lines[i++]);
      continue;
    }
    const dels: DiffLine[] = [];
    while (i < lines.length && lines[i].kind === 'del') dels.push(lines[i++]);
    const adds: DiffLine[] = [];
    while (i < lines.length && lines[i].kind === 'add') adds.push(lines[i++]);
    out.push(...dels, ...adds);
  }
  return out;
}

/**
 * Pairs of a removed and an added line that unified layout shows apart; the
 * in-line marks of each line come from its partner.
 */
export function pairsOf(lines: readonly DiffLine[]): Map<DiffLine, DiffLine> {
  const partner = new Map<DiffLine, DiffLine>();
  for (const r of splitRows(lines)) {
    if (r.left && r.right && r.left !== r.right) {
      partner.set(r.left, r.right);
      partner.set(r.right, r.left);
    }
  }
  return partner;
}

/** The changed middle of each of two paired lines, as [start, end) ranges; none when nothing to mark. */
export function inlineMarks(a: string, b: string): { a: [number, number]; b: [number, number] } | null {
  if (a === b) return null;
  const max = Math.min(a.length, b.length);
  let p = 0;
  while (p < max && a[p] === b[p]) p++;
  let s = 0;
  while (s < max - p && a[a.length - 1 - s] === b[b.length - 1 - s]) s++;
  if (p === 0 && s === 0) return null;
  return { a: [p, a.length - s], b: [p, b.length - s] };
}

function firstLine(start: number, count: number): number {
  // A side with no lines names the line before the change.
  return count === 0 ? start + 1 : start;
}

/** A run of unchanged lines that the diff leaves out. */
export interface Gap {
  /** Index of the hunk the gap comes before; hunks.length for the gap after the last one. */
  before: number;
  count: number;
  /** First old and new line numbers of the gap. */
  oldFrom: number;
  newFrom: number;
}

/**
 * Gaps before each hunk (max of the old and new distances, at least 0) and,
 * when the current file's line count is known, after the last hunk.
 */
export function gapsOf(hunks: readonly Hunk[], fileLines?: number): Gap[] {
  const gaps: Gap[] = [];
  let oldEnd = 1;
  let newEnd = 1;
  hunks.forEach((h, i) => {
    const oldFirst = firstLine(h.oldStart, h.oldLines);
    const newFirst = firstLine(h.newStart, h.newLines);
    const count = Math.max(oldFirst - oldEnd, newFirst - newEnd, 0);
    gaps.push({ before: i, count, oldFrom: oldEnd, newFrom: newEnd });
    oldEnd = oldFirst + h.oldLines;
    newEnd = newFirst + h.newLines;
  });
  if (fileLines !== undefined && hunks.length > 0) {
    gaps.push({ before: hunks.length, count: Math.max(fileLines - newEnd + 1, 0), oldFrom: oldEnd, newFrom: newEnd });
  }
  return gaps;
}

/** The context lines of a gap, taken from the current file's lines. */
export function gapLines(gap: Gap, file: readonly string[], nextHunk?: Hunk): DiffLine[] {
  const newTo = nextHunk ? firstLine(nextHunk.newStart, nextHunk.newLines) : file.length + 1;
  const out: DiffLine[] = [];
  for (let n = gap.newFrom; n < newTo && n <= file.length; n++) {
    out.push({ kind: 'ctx', text: file[n - 1], old: gap.oldFrom + (n - gap.newFrom), new: n });
  }
  return out;
}

// A diff's rows: its hunks parsed, the unchanged lines between them as gaps
// (opened from the file's lines when asked), in split or unified layout;
// and the blocks of lines to highlight with each line's place in them.
import { useMemo, useRef, useState } from 'react';
import { gapLines, gapsOf, headerlessHunk, parseDiff, splitRows, unifiedRows, type DiffLine, type Gap, type Hunk } from './diffModel';
import type { Block } from './highlight';

/** Rows per rendered chunk, and lines per highlighted block. */
export const CHUNK = 64;
export const BLOCK = 256;

/** One table row: a gap, or a line (unified) or a pair of sides (split). */
export type Row = { type: 'gap'; gap: Gap } | { type: 'line'; line: DiffLine; hunk: number } | { type: 'pair'; left?: DiffLine; right?: DiffLine; hunk: number } | { type: 'ctx'; line: DiffLine };

/** Where a line's highlighted pieces are: block key and index in it. */
export type Pos = readonly [string, number];

function useLines(loadLines: (() => Promise<string[]>) | undefined) {
  const [lines, setLines] = useState<string[] | undefined>();
  const started = useRef<Promise<string[] | undefined> | null>(null);
  const load = () => {
    if (!loadLines) return Promise.resolve(undefined);
    if (!started.current) {
      started.current = loadLines()
        .then((l) => {
          const out = l.length && l[l.length - 1] === '' ? l.slice(0, -1) : l;
          setLines(out);
          return out;
        })
        .catch(() => {
          started.current = null; // a failure leaves the gap closed; a later click tries again
          return undefined;
        });
    }
    return started.current;
  };
  return { lines, load };
}

/** Cuts a side's lines into blocks of at most BLOCK lines, recording each line's place. */
function addBlocks(out: Block[], pos: Map<DiffLine, Pos>, prefix: string, lines: readonly DiffLine[]) {
  for (let s = 0; s * BLOCK < lines.length; s++) {
    const part = lines.slice(s * BLOCK, (s + 1) * BLOCK);
    const key = `${prefix}:${s}`;
    out.push({ key, lines: part.map((l) => l.text) });
    part.forEach((l, i) => pos.set(l, [key, i]));
  }
}

export function useDiffRows(diff: string, layout: 'split' | 'unified', loadLines: (() => Promise<string[]>) | undefined, noGaps: boolean | undefined) {
  const hunks = useMemo<Hunk[]>(() => {
    const parsed = parseDiff(diff);
    if (parsed.length) return parsed;
    // Lines without a hunk header (the header lines and bare +/- lines):
    // shown as they are, without line numbers.
    const bare = headerlessHunk(diff);
    return bare ? [bare] : [];
  }, [diff]);
  const bare = hunks.length === 1 && !!hunks[0].bare;
  const { lines: file, load } = useLines(noGaps || bare ? undefined : loadLines);
  const [openGaps, setOpenGaps] = useState<ReadonlySet<number>>(new Set());

  // Blocks to highlight, and where each line's pieces are.
  const { blocks, oldPos, newPos } = useMemo(() => {
    const b: Block[] = [];
    const oldPos = new Map<DiffLine, Pos>();
    const newPos = new Map<DiffLine, Pos>();
    hunks.forEach((h, i) => {
      addBlocks(
        b,
        oldPos,
        `o${i}`,
        h.lines.filter((l) => l.kind !== 'add'),
      );
      if (!file)
        addBlocks(
          b,
          newPos,
          `n${i}`,
          h.lines.filter((l) => l.kind !== 'del'),
        );
    });
    if (file) {
      for (let s = 0; s * BLOCK < file.length; s++) b.push({ key: `f:${s}`, lines: file.slice(s * BLOCK, (s + 1) * BLOCK) });
    }
    return { blocks: b, oldPos, newPos };
  }, [hunks, file]);

  // The table's rows, then cut into chunks.
  const rows = useMemo(() => {
    const out: Row[] = [];
    const gaps = noGaps || bare ? [] : gapsOf(hunks, file?.length);
    const gapAt = new Map<number, Gap>(gaps.map((g) => [g.before, g]));
    const gapRows = (g: Gap | undefined) => {
      if (!g) return;
      if (openGaps.has(g.before) && file) {
        for (const l of gapLines(g, file, hunks[g.before])) out.push({ type: 'ctx', line: l });
      } else if (g.count > 0) out.push({ type: 'gap', gap: g });
    };
    hunks.forEach((h, hi) => {
      gapRows(gapAt.get(hi));
      if (layout === 'split') for (const r of splitRows(h.lines)) out.push({ type: 'pair', left: r.left, right: r.right, hunk: hi });
      else for (const l of unifiedRows(h.lines)) out.push({ type: 'line', line: l, hunk: hi });
    });
    gapRows(gapAt.get(hunks.length));
    return out;
  }, [hunks, file, openGaps, layout, noGaps, bare]);
  return { hunks, file, load, setOpenGaps, blocks, oldPos, newPos, rows };
}

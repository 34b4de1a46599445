// What a diff's rendered lines show: their highlighted pieces (only the
// blocks the rendered chunks need are highlighted) and the in-line marks of
// changed lines against their partners.
import { useMemo } from 'react';
import { inlineMarks, pairsOf, type DiffLine, type Hunk } from './diffModel';
import { useHighlight, type Block, type Piece } from './highlight';
import { BLOCK, CHUNK, type Pos, type Row } from './useDiffRows';
import type { Mark } from './DiffCells';

export function useLinePieces(opts: {
  path: string | undefined;
  hunks: Hunk[];
  file: string[] | undefined;
  rows: Row[];
  blocks: Block[];
  oldPos: Map<DiffLine, Pos>;
  newPos: Map<DiffLine, Pos>;
  visible: ReadonlySet<number> | null;
}) {
  const { path, hunks, file, rows, blocks, oldPos, newPos, visible } = opts;
  // Highlight only what the rendered chunks show.
  const wanted = useMemo(() => {
    if (!visible) return undefined;
    const w = new Set<string>();
    const add = (l: DiffLine | undefined, side: 'old' | 'new') => {
      if (!l) return;
      if (side === 'new' && file && l.new) w.add(`f:${Math.floor((l.new - 1) / BLOCK)}`);
      else {
        const p = (side === 'old' ? oldPos : newPos).get(l);
        if (p) w.add(p[0]);
      }
    };
    for (const c of visible) {
      for (const r of rows.slice(c * CHUNK, (c + 1) * CHUNK)) {
        if (r.type === 'pair') {
          add(r.left, 'old');
          add(r.right, 'new');
        } else if (r.type === 'line') add(r.line, r.line.kind === 'del' ? 'old' : 'new');
        else if (r.type === 'ctx') add(r.line, 'new');
      }
    }
    return w;
  }, [visible, rows, oldPos, newPos, file]);
  const hl = useHighlight(path, blocks, wanted);

  // In-line marks come from each changed line's partner (per hunk, made when first asked for).
  // eslint-disable-next-line react-hooks/exhaustive-deps -- a new diff (new hunks) starts an empty map
  const partners = useMemo(() => new Map<number, Map<DiffLine, DiffLine>>(), [hunks]);
  const markOf = (l: DiffLine | undefined, hunk: number): Mark => {
    if (!l || l.kind === 'ctx') return undefined;
    let p = partners.get(hunk);
    if (!p) partners.set(hunk, (p = pairsOf(hunks[hunk].lines)));
    const other = p.get(l);
    if (!other) return undefined;
    const m = l.kind === 'del' ? inlineMarks(l.text, other.text) : inlineMarks(other.text, l.text);
    return m ? (l.kind === 'del' ? m.a : m.b) : undefined;
  };
  const piecesOf = (l: DiffLine, side: 'old' | 'new'): Piece[] | null => {
    if (side === 'new' && file) return hl.get(`f:${Math.floor(((l.new ?? 0) - 1) / BLOCK)}`)?.[((l.new ?? 0) - 1) % BLOCK] ?? null;
    const p = (side === 'old' ? oldPos : newPos).get(l);
    return p ? (hl.get(p[0])?.[p[1]] ?? null) : null;
  };
  return { markOf, piecesOf };
}

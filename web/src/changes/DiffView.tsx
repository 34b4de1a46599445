// One file's unified diff as a table, in split or unified layout, with
// in-line change marks, expandable unchanged context and highlighting.
//
// Large diffs stay responsive: the rows are cut into chunks and only the
// chunks near the visible part of the scrolling area are rendered (the rest
// keep their height as one empty row each), and only the lines of rendered
// chunks are highlighted, a block at a time.
import { useEffect, useRef, type ReactNode } from 'react';
import { useT } from '../locales/I18nContext';
import type { Gap } from './diffModel';
import { DiffRow, Placeholder, type RowCtx } from './DiffCells';
import { CHUNK, useDiffRows } from './useDiffRows';
import { useLinePieces } from './useLinePieces';
import { useVisibleChunks } from './useVisibleChunks';
import './diff.css';

export { DiffScrollRoot } from './useVisibleChunks';

export interface DiffViewProps {
  path?: string;
  diff: string;
  layout: 'split' | 'unified';
  wrap: boolean;
  /** Reads the current file's lines; makes the gaps expandable. */
  loadLines?: () => Promise<string[]>;
  /** Without gap rows (the compact diff). */
  noGaps?: boolean;
}

const ROW_PX = 20;

/** The old and new mode a diff's header names ("old mode 100644", "new mode 100755"), if it names both. */
function modeChange(diff: string): { from: string; to: string } | undefined {
  const from = /^old mode (\d+)\r?$/m.exec(diff)?.[1];
  const to = /^new mode (\d+)\r?$/m.exec(diff)?.[1];
  return from && to ? { from, to } : undefined;
}

export function DiffView({ path, diff, layout, wrap, loadLines, noGaps }: DiffViewProps) {
  const t = useT();
  const { hunks, file, load, setOpenGaps, blocks, oldPos, newPos, rows } = useDiffRows(diff, layout, loadLines, noGaps);
  const chunkCount = Math.ceil(rows.length / CHUNK);

  const tableRef = useRef<HTMLTableElement>(null);
  const heights = useRef(new Map<number, number>());
  useEffect(() => heights.current.clear(), [layout, wrap, rows]);
  const visible = useVisibleChunks(tableRef, chunkCount, heights);

  const { markOf, piecesOf } = useLinePieces({ path, hunks, file, rows, blocks, oldPos, newPos, visible });

  if (!hunks.length) {
    // A change of the file's mode only (made executable, or no longer) says so.
    const mode = modeChange(diff);
    return (
      <p className="px-4 py-2 text-ui text-muted-foreground" data-testid="diff-empty">
        {mode ? t('agent.diff.modeChanged', mode) : t('agent.diff.noLines')}
      </p>
    );
  }

  const cols = layout === 'split' ? 4 : 3;
  const maxNo = hunks.reduce((m, h) => Math.max(m, h.oldStart + h.oldLines, h.newStart + h.newLines), file?.length ?? 0);
  // Number columns fit the longest line number (at least three digits).
  const numWidth = `calc(${Math.max(3, String(maxNo).length)}ch + 1.25rem)`;

  const openGap = async (g: Gap) => {
    const l = await load();
    if (!l) return;
    setOpenGaps((s) => new Set(s).add(g.before));
  };

  const ctx: RowCtx = { cols, layout, wrap, expandable: !!loadLines, openGap, piecesOf, markOf };

  const chunks: ReactNode[] = [];
  for (let c = 0; c < chunkCount; c++) {
    // The same body element either way: the observer keeps watching it.
    const away = !!visible && !visible.has(c);
    const n = Math.min(CHUNK, rows.length - c * CHUNK);
    chunks.push(
      <tbody key={c} data-chunk={c} data-placeholder={away || undefined}>
        {away ? <Placeholder height={heights.current.get(c) ?? n * ROW_PX} cols={cols} /> : rows.slice(c * CHUNK, c * CHUNK + n).map((r, i) => <DiffRow key={c * CHUNK + i} row={r} ctx={ctx} />)}
      </tbody>,
    );
  }

  return (
    <div
      className={`pm-diff ${layout === 'unified' && !wrap ? 'overflow-x-auto' : ''}`}
      data-testid="diff-view"
      data-layout={layout}
      data-wrap={wrap || undefined}
      style={{ '--pm-diff-num': numWidth } as React.CSSProperties}
    >
      <table ref={tableRef} className={layout === 'split' ? 'pm-diff-table pm-diff-split' : 'pm-diff-table pm-diff-unified'}>
        {layout === 'split' ? (
          <colgroup>
            <col className="pm-diff-numcol" />
            <col />
            <col className="pm-diff-numcol" />
            <col />
          </colgroup>
        ) : null}
        {chunks}
      </table>
    </div>
  );
}

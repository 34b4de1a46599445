// The cells and rows of a diff table: line numbers, a line's text with its
// highlighted pieces and marked middle, a gap row, and the empty row of a
// chunk off screen.
import { Fragment, memo, type ReactNode } from 'react';
import { useT } from '../locales/I18nContext';
import type { DiffLine, Gap } from './diffModel';
import type { Piece } from './highlight';
import type { Row } from './useDiffRows';

export type Mark = [number, number] | undefined;

/** What a row needs of its table. */
export interface RowCtx {
  cols: number;
  layout: 'split' | 'unified';
  wrap: boolean;
  /** Whether gaps open (the file's lines can be read). */
  expandable: boolean;
  openGap: (g: Gap) => Promise<void>;
  piecesOf: (l: DiffLine, side: 'old' | 'new') => Piece[] | null;
  markOf: (l: DiffLine | undefined, hunk: number) => Mark;
}

/** A line's text cut into highlighted pieces and the marked middle. */
function LineText({ text, pieces, mark, kind }: { text: string; pieces?: Piece[] | null; mark: Mark; kind: DiffLine['kind'] }) {
  const parts = pieces ?? [{ text }];
  if (!mark || mark[0] >= mark[1]) {
    return (
      <>
        {parts.map((p, i) =>
          p.cls ? (
            <span key={i} className={p.cls}>
              {p.text}
            </span>
          ) : (
            <Fragment key={i}>{p.text}</Fragment>
          ),
        )}
      </>
    );
  }
  const out: ReactNode[] = [];
  let at = 0;
  let key = 0;
  for (const p of parts) {
    const end = at + p.text.length;
    // Cut the piece at the mark's edges.
    const cuts = [at, Math.min(Math.max(mark[0], at), end), Math.min(Math.max(mark[1], at), end), end];
    for (let c = 0; c < 3; c++) {
      const [s, e] = [cuts[c], cuts[c + 1]];
      if (s >= e) continue;
      const t = p.text.slice(s - at, e - at);
      const inner = p.cls ? <span className={p.cls}>{t}</span> : t;
      out.push(
        c === 1 ? (
          <mark key={key++} className={`pm-diff-mark pm-diff-mark-${kind}`}>
            {inner}
          </mark>
        ) : (
          <Fragment key={key++}>{inner}</Fragment>
        ),
      );
    }
    at = end;
  }
  return <>{out}</>;
}

/** A chunk not on screen: one empty row of its height. */
export const Placeholder = memo(function Placeholder({ height, cols }: { height: number; cols: number }) {
  return (
    <tr style={{ height }} aria-hidden>
      <td colSpan={cols} />
    </tr>
  );
});

function NumCell({ n, kind, right, noBar }: { n?: number; kind: DiffLine['kind']; right?: boolean; noBar?: boolean }) {
  return (
    <td className={`pm-diff-num pm-diff-num-${kind} ${right ? 'pm-diff-right' : ''}`} data-nobar={noBar || undefined}>
      {n ?? ''}
    </td>
  );
}

function TextCell({ line, pieces, mark, wrap, right }: { line: DiffLine; pieces?: Piece[] | null; mark?: Mark; wrap: boolean; right?: boolean }) {
  return (
    <td className={`pm-diff-text pm-diff-text-${line.kind} ${wrap ? 'pm-diff-wrap' : ''}`} data-kind={line.kind} data-side={right ? 'new' : undefined}>
      <LineText text={line.text} pieces={pieces} mark={mark} kind={line.kind} />
    </td>
  );
}

/** One table row: a gap, a line (unified), a pair of sides (split) or an opened line of context. */
export function DiffRow({ row: r, ctx }: { row: Row; ctx: RowCtx }) {
  const t = useT();
  const { cols, layout, wrap, openGap, piecesOf, markOf } = ctx;
  if (r.type === 'gap') {
    const label = t('agent.diff.unmodified', { n: r.gap.count });
    return (
      <tr className="pm-diff-gap">
        <td colSpan={cols}>
          {ctx.expandable ? (
            <button type="button" className="pm-diff-gap-btn" onClick={() => void openGap(r.gap)}>
              {label}
            </button>
          ) : (
            <span className="pm-diff-gap-btn">{label}</span>
          )}
        </td>
      </tr>
    );
  }
  if (r.type === 'ctx') {
    const p = piecesOf(r.line, 'new');
    return layout === 'split' ? (
      <tr>
        <NumCell n={r.line.old} kind="ctx" />
        <TextCell line={r.line} pieces={p} wrap={wrap} />
        <NumCell n={r.line.new} kind="ctx" />
        <TextCell line={r.line} pieces={p} wrap={wrap} right />
      </tr>
    ) : (
      <tr>
        <NumCell n={r.line.old} kind="ctx" />
        <NumCell n={r.line.new} kind="ctx" />
        <TextCell line={r.line} pieces={p} wrap={wrap} />
      </tr>
    );
  }
  if (r.type === 'pair') {
    return (
      <tr>
        {r.left ? (
          <>
            <NumCell n={r.left.old} kind={r.left.kind} />
            <TextCell line={r.left} pieces={piecesOf(r.left, 'old')} mark={markOf(r.left, r.hunk)} wrap={wrap} />
          </>
        ) : (
          <td colSpan={2} className="pm-hatch" data-empty />
        )}
        {r.right ? (
          <>
            <NumCell n={r.right.new} kind={r.right.kind} right />
            <TextCell line={r.right} pieces={piecesOf(r.right, 'new')} mark={markOf(r.right, r.hunk)} wrap={wrap} right />
          </>
        ) : (
          <td colSpan={2} className="pm-hatch pm-diff-right" data-empty />
        )}
      </tr>
    );
  }
  const l = r.line;
  return (
    <tr>
      <NumCell n={l.old} kind={l.kind} />
      <NumCell n={l.new} kind={l.kind} noBar />
      <TextCell line={l} pieces={piecesOf(l, l.kind === 'del' ? 'old' : 'new')} mark={markOf(l, r.hunk)} wrap={wrap} />
    </tr>
  );
}

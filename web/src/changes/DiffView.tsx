// One file's unified diff as a table, in split or unified layout, with
// in-line change marks, expandable unchanged context and highlighting.
//
// Large diffs stay responsive: the rows are cut into chunks and only the
// chunks near the visible part of the scrolling area are rendered (the rest
// keep their height as one empty row each), and only the lines of rendered
// chunks are highlighted, a block at a time.
import { createContext, Fragment, memo, useContext, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useT } from '../locales/I18nContext';
import { gapLines, gapsOf, headerlessHunk, inlineMarks, pairsOf, parseDiff, splitRows, unifiedRows, type DiffLine, type Gap, type Hunk } from './diffModel';
import { useHighlight, type Block, type Piece } from './highlight';
import './diff.css';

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

type Mark = [number, number] | undefined;

/** Rows per rendered chunk, and lines per highlighted block. */
const CHUNK = 64;
const BLOCK = 256;
/** How far beyond the visible area chunks are rendered. */
const MARGIN = '1200px 0px';
const ROW_PX = 20;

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

function useLines(loadLines: DiffViewProps['loadLines']) {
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

/** One table row: a gap, or a line (unified) or a pair of sides (split). */
type Row = { type: 'gap'; gap: Gap } | { type: 'line'; line: DiffLine; hunk: number } | { type: 'pair'; left?: DiffLine; right?: DiffLine; hunk: number } | { type: 'ctx'; line: DiffLine };

/** Where a line's highlighted pieces are: block key and index in it. */
type Pos = readonly [string, number];

/** Cuts a side's lines into blocks of at most BLOCK lines, recording each line's place. */
function addBlocks(out: Block[], pos: Map<DiffLine, Pos>, prefix: string, lines: readonly DiffLine[]) {
  for (let s = 0; s * BLOCK < lines.length; s++) {
    const part = lines.slice(s * BLOCK, (s + 1) * BLOCK);
    const key = `${prefix}:${s}`;
    out.push({ key, lines: part.map((l) => l.text) });
    part.forEach((l, i) => pos.set(l, [key, i]));
  }
}

/** The area the diffs scroll in, when a parent knows it (the changes tab). */
export const DiffScrollRoot = createContext<React.RefObject<HTMLElement | null> | null>(null);

/** The visible chunks of a table: observed against its scrolling ancestor. */
function useVisibleChunks(table: React.RefObject<HTMLTableElement | null>, count: number, heights: React.RefObject<Map<number, number>>): ReadonlySet<number> | null {
  const observe = typeof IntersectionObserver !== 'undefined';
  const [visible, setVisible] = useState<ReadonlySet<number>>(() => new Set());
  const given = useContext(DiffScrollRoot);
  const found = useRef<HTMLElement | null | undefined>(undefined);
  useLayoutEffect(() => {
    const el = table.current;
    if (!observe || !el) return;
    // Looked up once: reading the layout of every ancestor again would cost each re-render.
    if (!given?.current && found.current === undefined) found.current = scrollParent(el);
    const root = given?.current ?? found.current ?? null;
    const io = new IntersectionObserver(
      (entries) => {
        setVisible((cur) => {
          const next = new Set(cur);
          for (const e of entries) {
            const i = Number((e.target as HTMLElement).dataset.chunk);
            if (e.isIntersecting) next.add(i);
            else {
              // Leaving: keep its measured height for the empty row in its place.
              if (e.boundingClientRect.height > 0) heights.current.set(i, e.boundingClientRect.height);
              next.delete(i);
            }
          }
          return next.size === cur.size && [...next].every((i) => cur.has(i)) ? cur : next;
        });
      },
      { root, rootMargin: MARGIN },
    );
    for (const body of el.querySelectorAll<HTMLElement>('tbody[data-chunk]')) io.observe(body);
    return () => io.disconnect();
  }, [table, count, observe, heights, given]);
  return observe ? visible : null;
}

/** The nearest ancestor that scrolls vertically (one that only scrolls sideways does not count); none: the window. */
function scrollParent(el: HTMLElement): HTMLElement | null {
  for (let p = el.parentElement; p; p = p.parentElement) {
    const o = getComputedStyle(p).overflowY;
    if ((o === 'auto' || o === 'scroll') && p.scrollHeight > p.clientHeight) return p;
  }
  return null;
}

/** The old and new mode a diff's header names ("old mode 100644", "new mode 100755"), if it names both. */
function modeChange(diff: string): { from: string; to: string } | undefined {
  const from = /^old mode (\d+)\r?$/m.exec(diff)?.[1];
  const to = /^new mode (\d+)\r?$/m.exec(diff)?.[1];
  return from && to ? { from, to } : undefined;
}

export function DiffView({ path, diff, layout, wrap, loadLines, noGaps }: DiffViewProps) {
  const t = useT();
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
  const chunkCount = Math.ceil(rows.length / CHUNK);

  const tableRef = useRef<HTMLTableElement>(null);
  const heights = useRef(new Map<number, number>());
  useEffect(() => heights.current.clear(), [layout, wrap, rows]);
  const visible = useVisibleChunks(tableRef, chunkCount, heights);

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

  if (!hunks.length) {
    // A change of the file's mode only (made executable, or no longer) says so.
    const mode = modeChange(diff);
    return (
      <p className="px-4 py-2 text-[13px] text-[var(--pm-muted-fg)]" data-testid="diff-empty">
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

  const renderRow = (r: Row, key: number): ReactNode => {
    if (r.type === 'gap') {
      const label = t('agent.diff.unmodified', { n: r.gap.count });
      return (
        <tr key={key} className="pm-diff-gap">
          <td colSpan={cols}>
            {loadLines ? (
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
        <tr key={key}>
          <NumCell n={r.line.old} kind="ctx" />
          <TextCell line={r.line} pieces={p} wrap={wrap} />
          <NumCell n={r.line.new} kind="ctx" />
          <TextCell line={r.line} pieces={p} wrap={wrap} right />
        </tr>
      ) : (
        <tr key={key}>
          <NumCell n={r.line.old} kind="ctx" />
          <NumCell n={r.line.new} kind="ctx" />
          <TextCell line={r.line} pieces={p} wrap={wrap} />
        </tr>
      );
    }
    if (r.type === 'pair') {
      return (
        <tr key={key}>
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
      <tr key={key}>
        <NumCell n={l.old} kind={l.kind} />
        <NumCell n={l.new} kind={l.kind} noBar />
        <TextCell line={l} pieces={piecesOf(l, l.kind === 'del' ? 'old' : 'new')} mark={markOf(l, r.hunk)} wrap={wrap} />
      </tr>
    );
  };

  const chunks: ReactNode[] = [];
  for (let c = 0; c < chunkCount; c++) {
    // The same body element either way: the observer keeps watching it.
    const away = !!visible && !visible.has(c);
    const n = Math.min(CHUNK, rows.length - c * CHUNK);
    chunks.push(
      <tbody key={c} data-chunk={c} data-placeholder={away || undefined}>
        {away ? <Placeholder height={heights.current.get(c) ?? n * ROW_PX} cols={cols} /> : rows.slice(c * CHUNK, c * CHUNK + n).map((r, i) => renderRow(r, c * CHUNK + i))}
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

/** A chunk not on screen: one empty row of its height. */
const Placeholder = memo(function Placeholder({ height, cols }: { height: number; cols: number }) {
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

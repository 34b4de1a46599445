// One file's unified diff as a table, in split or unified layout, with
// in-line change marks, expandable unchanged context and highlighting.
import { Fragment, useMemo, useRef, useState, type ReactNode } from "react";
import { useT } from "../app/context";
import { gapLines, gapsOf, inlineMarks, pairsOf, parseDiff, splitRows, unifiedRows, type DiffLine, type Gap, type Hunk } from "./diffModel";
import { useHighlight, type Block, type Piece } from "./highlight";
import "./diff.css";

export interface DiffViewProps {
  path?: string;
  diff: string;
  layout: "split" | "unified";
  wrap: boolean;
  /** Reads the current file's lines; makes the gaps expandable. */
  loadLines?: () => Promise<string[]>;
  /** Without gap rows (the compact diff). */
  noGaps?: boolean;
}

type Mark = [number, number] | undefined;

/** A line's text cut into highlighted pieces and the marked middle. */
function LineText({ text, pieces, mark, kind }: { text: string; pieces?: Piece[] | null; mark: Mark; kind: DiffLine["kind"] }) {
  const parts = pieces ?? [{ text }];
  if (!mark || mark[0] >= mark[1]) {
    return <>{parts.map((p, i) => (p.cls ? <span key={i} className={p.cls}>{p.text}</span> : <Fragment key={i}>{p.text}</Fragment>))}</>;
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
      out.push(c === 1 ? <mark key={key++} className={`pm-diff-mark pm-diff-mark-${kind}`}>{inner}</mark> : <Fragment key={key++}>{inner}</Fragment>);
    }
    at = end;
  }
  return <>{out}</>;
}

function useLines(loadLines: DiffViewProps["loadLines"]) {
  const [lines, setLines] = useState<string[] | undefined>();
  const started = useRef<Promise<string[] | undefined> | null>(null);
  const load = () => {
    if (!loadLines) return Promise.resolve(undefined);
    if (!started.current) {
      started.current = loadLines()
        .then((l) => {
          const out = l.length && l[l.length - 1] === "" ? l.slice(0, -1) : l;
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

export function DiffView({ path, diff, layout, wrap, loadLines, noGaps }: DiffViewProps) {
  const t = useT();
  const hunks = useMemo(() => parseDiff(diff), [diff]);
  const { lines: file, load } = useLines(noGaps ? undefined : loadLines);
  const [openGaps, setOpenGaps] = useState<ReadonlySet<number>>(new Set());

  const blocks = useMemo(() => {
    const b: Block[] = [];
    hunks.forEach((h, i) => {
      b.push({ key: `o${i}`, lines: h.lines.filter((l) => l.kind !== "add").map((l) => l.text) });
      if (!file) b.push({ key: `n${i}`, lines: h.lines.filter((l) => l.kind !== "del").map((l) => l.text) });
    });
    if (file) b.push({ key: "file", lines: file });
    return b;
  }, [hunks, file]);
  const hl = useHighlight(path, blocks);

  // Highlighted pieces per line object, old side and new side.
  const pieces = useMemo(() => {
    const oldSide = new Map<DiffLine, Piece[] | null>();
    const newSide = new Map<DiffLine, Piece[] | null>();
    const fileHl = hl.get("file");
    hunks.forEach((h, i) => {
      const o = hl.get(`o${i}`);
      const n = hl.get(`n${i}`);
      let oi = 0;
      let ni = 0;
      for (const l of h.lines) {
        if (l.kind !== "add") oldSide.set(l, o?.[oi++] ?? null);
        if (l.kind !== "del") {
          newSide.set(l, fileHl ? (fileHl[(l.new ?? 0) - 1] ?? null) : (n?.[ni] ?? null));
          ni++;
        }
      }
    });
    return { oldSide, newSide, fileHl };
  }, [hunks, hl]);

  if (!hunks.length) return null;

  const gaps = noGaps ? [] : gapsOf(hunks, file?.length);
  const gapAt = new Map<number, Gap>(gaps.map((g) => [g.before, g]));
  const cols = layout === "split" ? 4 : 3;

  const openGap = async (g: Gap) => {
    const l = await load();
    if (!l) return;
    setOpenGaps((s) => new Set(s).add(g.before));
  };

  const gapRow = (g: Gap | undefined) => {
    if (!g) return null;
    if (openGaps.has(g.before) && file) {
      const ctx = gapLines(g, file, hunks[g.before]);
      return ctx.map((l, i) => {
        const p = pieces.fileHl?.[(l.new ?? 0) - 1] ?? null;
        return layout === "split" ? (
          <tr key={`g${g.before}-${i}`}>
            <NumCell n={l.old} kind="ctx" />
            <TextCell line={l} pieces={p} wrap={wrap} />
            <NumCell n={l.new} kind="ctx" />
            <TextCell line={l} pieces={p} wrap={wrap} right />
          </tr>
        ) : (
          <tr key={`g${g.before}-${i}`}>
            <NumCell n={l.old} kind="ctx" />
            <NumCell n={l.new} kind="ctx" />
            <TextCell line={l} pieces={p} wrap={wrap} />
          </tr>
        );
      });
    }
    if (g.count <= 0) return null;
    const label = t("agent.diff.unmodified", { n: g.count });
    return (
      <tr key={`gap${g.before}`} className="pm-diff-gap">
        <td colSpan={cols}>
          {loadLines ? (
            <button type="button" className="pm-diff-gap-btn" onClick={() => void openGap(g)}>
              {label}
            </button>
          ) : (
            <span className="pm-diff-gap-btn">{label}</span>
          )}
        </td>
      </tr>
    );
  };

  const hunkRows = (h: Hunk, hi: number) => {
    const partner = pairsOf(h.lines);
    const markOf = (l: DiffLine | undefined): Mark => {
      if (!l || l.kind === "ctx") return undefined;
      const other = partner.get(l);
      if (!other) return undefined;
      const m = l.kind === "del" ? inlineMarks(l.text, other.text) : inlineMarks(other.text, l.text);
      return m ? (l.kind === "del" ? m.a : m.b) : undefined;
    };
    if (layout === "split") {
      return splitRows(h.lines).map((r, i) => (
        <tr key={`h${hi}-${i}`}>
          {r.left ? (
            <>
              <NumCell n={r.left.old} kind={r.left.kind} />
              <TextCell line={r.left} pieces={pieces.oldSide.get(r.left)} mark={markOf(r.left)} wrap={wrap} />
            </>
          ) : (
            <td colSpan={2} className="pm-hatch" data-empty />
          )}
          {r.right ? (
            <>
              <NumCell n={r.right.new} kind={r.right.kind} right />
              <TextCell line={r.right} pieces={pieces.newSide.get(r.right)} mark={markOf(r.right)} wrap={wrap} right />
            </>
          ) : (
            <td colSpan={2} className="pm-hatch pm-diff-right" data-empty />
          )}
        </tr>
      ));
    }
    return unifiedRows(h.lines).map((l, i) => (
      <tr key={`h${hi}-${i}`}>
        <NumCell n={l.old} kind={l.kind} />
        <NumCell n={l.new} kind={l.kind} noBar />
        <TextCell line={l} pieces={l.kind === "del" ? pieces.oldSide.get(l) : pieces.newSide.get(l)} mark={markOf(l)} wrap={wrap} />
      </tr>
    ));
  };

  return (
    <div className={`pm-diff ${layout === "unified" && !wrap ? "overflow-x-auto" : ""}`} data-testid="diff-view" data-layout={layout} data-wrap={wrap || undefined}>
      <table className={layout === "split" ? "pm-diff-table pm-diff-split" : "pm-diff-table pm-diff-unified"}>
        {layout === "split" ? (
          <colgroup>
            <col className="w-12" />
            <col />
            <col className="w-12" />
            <col />
          </colgroup>
        ) : null}
        <tbody>
          {hunks.map((h, i) => (
            <Fragment key={i}>
              {gapRow(gapAt.get(i))}
              {hunkRows(h, i)}
            </Fragment>
          ))}
          {gapRow(gapAt.get(hunks.length))}
        </tbody>
      </table>
    </div>
  );
}

function NumCell({ n, kind, right, noBar }: { n?: number; kind: DiffLine["kind"]; right?: boolean; noBar?: boolean }) {
  return (
    <td className={`pm-diff-num pm-diff-num-${kind} ${right ? "pm-diff-right" : ""}`} data-nobar={noBar || undefined}>
      {n ?? ""}
    </td>
  );
}

function TextCell({ line, pieces, mark, wrap, right }: { line: DiffLine; pieces?: Piece[] | null; mark?: Mark; wrap: boolean; right?: boolean }) {
  return (
    <td className={`pm-diff-text pm-diff-text-${line.kind} ${wrap ? "pm-diff-wrap" : ""}`} data-kind={line.kind} data-side={right ? "new" : undefined}>
      <LineText text={line.text} pieces={pieces} mark={mark} kind={line.kind} />
    </td>
  );
}

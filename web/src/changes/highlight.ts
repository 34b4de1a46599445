// Syntax highlighting of diff blocks. A block is a run of lines highlighted
// together (one side of a hunk, or the whole current file); a line whose
// pieces do not join to exactly its text is shown plain, and results that
// arrive for an older request are dropped.
import { useEffect, useState } from "react";

export interface Piece {
  text: string;
  cls?: string;
}

/** Highlights a text of lines for a file name; null when the language is unknown. */
export type Highlighter = (path: string, lines: readonly string[]) => Promise<(Piece[] | null)[] | null>;

/** The editor modules' highlighter, loaded with them on first use. */
const editorHighlighter = async (): Promise<Highlighter> => {
  const { highlightLines } = await import("../editor/modules");
  return async (path, lines) => {
    const res = await highlightLines(lines.join("\n"), path);
    return res ? res.map((l) => l.map((p) => (p.cls ? { text: p.text, cls: p.cls } : { text: p.text }))) : null;
  };
};

let loader: (() => Promise<Highlighter>) | undefined = editorHighlighter;
let loaded: Promise<Highlighter | null> | undefined;

/** Sets where the highlighter comes from (the editor modules, loaded on demand). */
export function setHighlighterLoader(load: (() => Promise<Highlighter>) | undefined = editorHighlighter): void {
  loader = load;
  loaded = undefined;
}

function highlighter(): Promise<Highlighter | null> {
  if (!loaded) loaded = loader ? loader().catch(() => null) : Promise.resolve(null);
  return loaded;
}

/** Keeps only the lines whose pieces join to exactly their text. */
export function checkPieces(lines: readonly string[], pieces: readonly (Piece[] | null)[] | null): (Piece[] | null)[] {
  return lines.map((line, i) => {
    const p = pieces?.[i];
    if (!p) return null;
    return p.map((x) => x.text).join("") === line ? p : null;
  });
}

export interface Block {
  key: string;
  lines: readonly string[];
}

/** Highlighted pieces per block key; empty until (and unless) they arrive. */
export function useHighlight(path: string | undefined, blocks: readonly Block[]): Map<string, (Piece[] | null)[]> {
  const [state, setState] = useState<{ blocks: readonly Block[]; map: Map<string, (Piece[] | null)[]> }>({ blocks, map: new Map() });
  useEffect(() => {
    if (!path || !blocks.length) return;
    let live = true;
    void (async () => {
      const h = await highlighter();
      if (!h || !live) return;
      const map = new Map<string, (Piece[] | null)[]>();
      for (const b of blocks) {
        let res: (Piece[] | null)[] | null = null;
        try {
          res = await h(path, b.lines);
        } catch {
          res = null;
        }
        if (!live) return;
        if (!res) return; // no language for this file: everything stays plain
        map.set(b.key, checkPieces(b.lines, res));
      }
      if (live) setState({ blocks, map });
    })();
    return () => {
      live = false;
    };
  }, [path, blocks]);
  return state.blocks === blocks ? state.map : EMPTY;
}

const EMPTY = new Map<string, (Piece[] | null)[]>();

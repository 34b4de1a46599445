// Syntax highlighting of diff blocks. A block is a run of lines highlighted
// together (one side of a hunk, or the whole current file); a line whose
// pieces do not join to exactly its text is shown plain, and results that
// arrive for an older request are dropped.
import { useEffect, useRef, useState } from 'react';

export interface Piece {
  text: string;
  cls?: string;
}

/** Highlights a text of lines for a file name; null when the language is unknown. */
export type Highlighter = (path: string, lines: readonly string[]) => Promise<(Piece[] | null)[] | null>;

/** The editor modules' highlighter, loaded with them on first use. */
const editorHighlighter = async (): Promise<Highlighter> => {
  const { highlightLines } = await import('../editor/modules');
  return async (path, lines) => {
    const res = await highlightLines(lines.join('\n'), path);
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
    return p.map((x) => x.text).join('') === line ? p : null;
  });
}

export interface Block {
  key: string;
  lines: readonly string[];
}

/**
 * Highlighted pieces per block key, for the blocks in `wanted` only (the
 * ones on screen): each block is highlighted in a task of its own, so a
 * large diff never blocks the page, and kept while the blocks stay the same.
 * Empty until (and unless) they arrive.
 */
export function useHighlight(path: string | undefined, blocks: readonly Block[], wanted?: ReadonlySet<string>): Map<string, (Piece[] | null)[]> {
  const [state, setState] = useState<{ blocks: readonly Block[]; map: Map<string, (Piece[] | null)[]> }>({ blocks, map: new Map() });
  const done = state.blocks === blocks ? state.map : EMPTY;
  const todo = blocks.filter((b) => (!wanted || wanted.has(b.key)) && !done.has(b.key));
  const todoKey = todo.map((b) => b.key).join('\n');
  const todoRef = useRef(todo);
  todoRef.current = todo;
  useEffect(() => {
    const list = todoRef.current;
    if (!path || !list.length) return;
    let live = true;
    void (async () => {
      const h = await highlighter();
      if (!h || !live) return;
      for (const b of list) {
        let res: (Piece[] | null)[] | null = null;
        try {
          res = await h(path, b.lines);
        } catch {
          res = null;
        }
        if (!live) return;
        if (!res) return; // no language for this file: everything stays plain
        const lines = checkPieces(b.lines, res);
        setState((s) => {
          const map = new Map(s.blocks === blocks ? s.map : undefined);
          map.set(b.key, lines);
          return { blocks, map };
        });
        // The next block in a later task: the page stays responsive.
        await new Promise((r) => setTimeout(r, 0));
        if (!live) return;
      }
    })();
    return () => {
      live = false;
    };
  }, [path, blocks, todoKey]);
  return done;
}

const EMPTY = new Map<string, (Piece[] | null)[]>();

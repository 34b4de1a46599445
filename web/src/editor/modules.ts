// The one loader of the editor modules. CodeMirror and its languages stay
// out of the page's first load: the first editor, files tab or highlighted
// diff loads them, once for the whole page, and every later user shares
// the same promise.
import type { LanguageSupport } from '@codemirror/language';
import { LANGUAGES, matchLanguage, type LanguageEntry } from './languages';

export type EditorModules = typeof import('./cm');

let modules: Promise<EditorModules> | null = null;

/** The editor's core modules; a failed load is retried on the next call. */
export function loadEditorModules(): Promise<EditorModules> {
  if (!modules) {
    modules = import('./cm');
    modules.catch(() => {
      modules = null;
    });
  }
  return modules;
}

const loaded = new Map<LanguageEntry, Promise<LanguageSupport | null>>();

function loadLanguage(entry: LanguageEntry): Promise<LanguageSupport | null> {
  let p = loaded.get(entry);
  if (!p) {
    p = entry.load().catch(() => {
      loaded.delete(entry);
      return null;
    });
    loaded.set(entry, p);
  }
  return p;
}

/**
 * The language of a file, chosen by its name (the last path segment) and
 * loaded on demand. Plain text, or a language that fails to load: null.
 */
export async function languageFor(path: string): Promise<LanguageSupport | null> {
  const entry = matchLanguage(path, LANGUAGES);
  return entry ? loadLanguage(entry) : null;
}

/** A run of one line's text with its highlight classes ("" = plain). */
export interface Piece {
  text: string;
  cls: string;
}

/**
 * Highlights a block of text as the file `path` would be highlighted,
 * cut into lines at "\n" (one list of pieces per line; each line's pieces
 * join to exactly its text). Null when the file has no known language or
 * the modules cannot be loaded.
 */
export async function highlightLines(text: string, path: string): Promise<Piece[][] | null> {
  let cm: EditorModules;
  let lang: LanguageSupport | null;
  try {
    [cm, lang] = await Promise.all([loadEditorModules(), languageFor(path)]);
  } catch {
    return null;
  }
  if (!lang) return null;
  const tree = lang.language.parser.parse(text);
  const styled: { from: number; to: number; cls: string }[] = [];
  cm.highlightTree(tree, cm.highlighter, (from, to, cls) => styled.push({ from, to, cls }));
  return splitPieces(text, styled);
}

/** Cuts the text into per-line pieces from sorted, non-overlapping styled ranges. */
export function splitPieces(text: string, styled: { from: number; to: number; cls: string }[]): Piece[][] {
  const lines: Piece[][] = [[]];
  const put = (from: number, to: number, cls: string) => {
    let start = from;
    while (start < to) {
      const nl = text.indexOf('\n', start);
      const end = nl < 0 || nl >= to ? to : nl;
      if (end > start) lines[lines.length - 1].push({ text: text.slice(start, end), cls });
      if (end < to) {
        lines.push([]);
        start = end + 1;
      } else start = end;
    }
  };
  let pos = 0;
  for (const r of styled) {
    if (r.from > pos) put(pos, r.from, '');
    put(Math.max(r.from, pos), r.to, r.cls);
    pos = Math.max(pos, r.to);
  }
  put(pos, text.length, '');
  return lines;
}

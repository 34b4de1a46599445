// Syntax highlighting of fenced code blocks in rendered Markdown, with the
// editor's highlighter (its modules and languages load on the first code
// block, once for the page). A fence's language is matched against the
// editor's languages by name, extension or a few common aliases; anything
// else stays plain. Tokens carry the editor's highlight classes, so code
// reads the same in answers, the editor and diffs, in every theme.
import type { CodeHighlighterPlugin, HighlightResult, HighlightToken } from 'streamdown';
import { LANGUAGES } from '../editor/languages';

/** Highlights text as the file `path` would be: one list of pieces per line, or null. */
export type LineHighlighter = (text: string, path: string) => Promise<{ text: string; cls: string }[][] | null>;

const ALIASES: Record<string, string> = {
  golang: 'go',
  python3: 'py',
  py3: 'py',
  node: 'js',
  ecmascript: 'js',
  javascriptreact: 'jsx',
  typescriptreact: 'tsx',
  postgres: 'sql',
  postgresql: 'sql',
  mysql: 'sql',
  sqlite: 'sql',
  shell: 'sh',
  shellscript: 'sh',
  console: 'sh',
};

/** A file name whose language is the fence's, or null when the editor has none for it. */
export function fileForLanguage(language: string): string | null {
  const l = language.trim().toLowerCase();
  if (!l) return null;
  const key = ALIASES[l] ?? l;
  const entry = LANGUAGES.find((e) => e.name.toLowerCase() === key || e.extensions.includes(key));
  return entry ? `snippet.${entry.extensions[0]}` : null;
}

/** Finished blocks kept highlighted (so a re-render shows them at once). */
const CACHE_SIZE = 64;

export function makeCodeHighlighter(load: () => Promise<LineHighlighter>): CodeHighlighterPlugin {
  const done = new Map<string, HighlightResult>();
  let loaded: Promise<LineHighlighter | null> | null = null;
  const highlighter = () => (loaded ??= load().catch(() => null));

  async function run(path: string, code: string): Promise<HighlightResult | null> {
    const h = await highlighter();
    if (!h) return null;
    let lines: { text: string; cls: string }[][] | null;
    try {
      lines = await h(code, path);
    } catch {
      return null;
    }
    if (!lines) return null;
    const tokens = lines.map((line) => line.map((p): HighlightToken => (p.cls ? { content: p.text, htmlAttrs: { className: p.cls } } : { content: p.text })));
    return { tokens };
  }

  return {
    name: 'shiki',
    type: 'code-highlighter',
    getSupportedLanguages: () => LANGUAGES.flatMap((e) => [e.name.toLowerCase(), ...e.extensions]).concat(Object.keys(ALIASES)),
    getThemes: () => ['pelmora', 'pelmora'],
    supportsLanguage: (language) => fileForLanguage(language) !== null,
    highlight({ code, language, isIncomplete }, callback) {
      const path = fileForLanguage(language);
      if (!path) return null;
      const key = `${path}\n${code}`;
      const hit = done.get(key);
      if (hit) return hit;
      void run(path, code).then((res) => {
        if (!res) return;
        if (!isIncomplete) {
          done.set(key, res);
          if (done.size > CACHE_SIZE) done.delete(done.keys().next().value!);
        }
        callback?.(res);
      });
      return null;
    },
  };
}

/** The page's code highlighter: the editor's, loaded on first use. */
export const codeHighlighter = makeCodeHighlighter(async () => (await import('../editor/modules')).highlightLines);

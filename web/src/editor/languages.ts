// The languages the editor and the diff highlighter know, matched by file
// name. Each entry loads its package only when a file of that kind opens.
import type { LanguageSupport } from '@codemirror/language';

export interface LanguageEntry {
  name: string;
  extensions: string[];
  filename?: RegExp;
  load(): Promise<LanguageSupport>;
}

export const LANGUAGES: LanguageEntry[] = [
  { name: 'TypeScript', extensions: ['ts', 'mts', 'cts'], load: () => import('@codemirror/lang-javascript').then((m) => m.javascript({ typescript: true })) },
  { name: 'TSX', extensions: ['tsx'], load: () => import('@codemirror/lang-javascript').then((m) => m.javascript({ jsx: true, typescript: true })) },
  { name: 'JSX', extensions: ['jsx'], load: () => import('@codemirror/lang-javascript').then((m) => m.javascript({ jsx: true })) },
  { name: 'JavaScript', extensions: ['js', 'mjs', 'cjs'], load: () => import('@codemirror/lang-javascript').then((m) => m.javascript()) },
  { name: 'JSON', extensions: ['json', 'jsonc', 'webmanifest'], filename: /^\.(babelrc|eslintrc|prettierrc)$/, load: () => import('@codemirror/lang-json').then((m) => m.json()) },
  { name: 'Python', extensions: ['py', 'pyw', 'pyi'], load: () => import('@codemirror/lang-python').then((m) => m.python()) },
  { name: 'Markdown', extensions: ['md', 'markdown', 'mdx'], load: () => import('@codemirror/lang-markdown').then((m) => m.markdown()) },
  { name: 'CSS', extensions: ['css'], load: () => import('@codemirror/lang-css').then((m) => m.css()) },
  { name: 'HTML', extensions: ['html', 'htm', 'xhtml'], load: () => import('@codemirror/lang-html').then((m) => m.html()) },
  { name: 'C++', extensions: ['c', 'h', 'cpp', 'cc', 'cxx', 'hpp', 'hh', 'hxx', 'ino'], load: () => import('@codemirror/lang-cpp').then((m) => m.cpp()) },
  { name: 'Rust', extensions: ['rs'], load: () => import('@codemirror/lang-rust').then((m) => m.rust()) },
  { name: 'Java', extensions: ['java'], load: () => import('@codemirror/lang-java').then((m) => m.java()) },
  { name: 'Go', extensions: ['go'], load: () => import('@codemirror/lang-go').then((m) => m.go()) },
  { name: 'SQL', extensions: ['sql'], load: () => import('@codemirror/lang-sql').then((m) => m.sql()) },
  { name: 'YAML', extensions: ['yaml', 'yml'], load: () => import('@codemirror/lang-yaml').then((m) => m.yaml()) },
  { name: 'XML', extensions: ['xml', 'svg', 'xsd', 'xsl', 'plist'], load: () => import('@codemirror/lang-xml').then((m) => m.xml()) },
  {
    name: 'Shell',
    extensions: ['sh', 'bash', 'zsh'],
    filename: /^\.(bashrc|bash_profile|zshrc|profile)$/,
    load: () => Promise.all([import('@codemirror/language'), import('@codemirror/legacy-modes/mode/shell')]).then(([l, m]) => new l.LanguageSupport(l.StreamLanguage.define(m.shell))),
  },
];

/** The last segment of a path ("/" or "\\" separated). */
export function baseName(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] ?? '';
}

/**
 * The entry for a file name: a name pattern first, then the extension (as
 * written, then in lower case). Nothing matches: null (plain text).
 */
export function matchLanguage(path: string, table: LanguageEntry[] = LANGUAGES): LanguageEntry | null {
  const name = baseName(path);
  for (const e of table) if (e.filename?.test(name)) return e;
  const ext = /\.([^.]+)$/.exec(name)?.[1];
  if (!ext) return null;
  return table.find((e) => e.extensions.includes(ext)) ?? table.find((e) => e.extensions.includes(ext.toLowerCase())) ?? null;
}

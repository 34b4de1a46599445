// The code editor of the files tab and the memory manager: CodeMirror 6,
// loaded on first use, with the page's highlight style and look.
//
// The editor owns its text. A change is reported as an `EditorText`: its
// length, line count and whether it equals the base text are known at once
// (CodeMirror's documents share structure, so the comparison only looks at
// the part that differs); the whole string is built only when asked for,
// with the file's own line break. Typing in a large file therefore never
// copies or compares the whole text per keystroke.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import type { EditorView } from '@codemirror/view';
import type { Text } from '@codemirror/state';
import { useT } from '../locales/I18nContext';
import { languageFor, loadEditorModules, type EditorModules } from './modules';

/** A document the editor made: hand it back as `doc` to show the same text again. */
export interface EditorDoc {
  readonly length: number;
}

export interface EditorText {
  /** The editor's document (to restore it in a later editor). */
  readonly doc: EditorDoc;
  /** Whether the text equals the base text, line breaks aside. */
  readonly same: boolean;
  /** Lines, a final line break not starting another. */
  readonly lines: number;
  /** The whole text, its lines joined with the editor's line break. */
  text(): string;
}

export interface CodeEditorProps {
  path: string;
  /** The text to show: a string, or a document an earlier editor reported. */
  doc: string | EditorDoc;
  /** The text changes are compared with (the saved text); the first `doc` when absent. */
  base?: string;
  /** The line break `text()` joins lines with ("\n" unless the file uses another). */
  lineBreak?: string;
  /** What Tab and Enter indent with ("\t" or spaces; two spaces when absent), fixed when the editor is made. */
  indentUnit?: string;
  onChange?: (text: EditorText) => void;
  onSave?: () => void;
  readOnly?: boolean;
}

type Handlers = Pick<CodeEditorProps, 'onChange' | 'onSave'>;

const LINE_BREAK = /\r\n?|\n/;

/** Characters up to which the editor highlights a text. */
export const LANGUAGE_LIMIT = 512 * 1024;

// Texts of recent base strings, so that an editor made again for the same
// saved text shares its structure (and compares cheaply with it).
const bases = new Map<string, Text>();
function baseText(cm: EditorModules, s: string): Text {
  let t = bases.get(s);
  if (!t) {
    t = cm.state.Text.of(s.split(LINE_BREAK));
    bases.set(s, t);
    if (bases.size > 8) bases.delete(bases.keys().next().value!);
  }
  return t;
}

const isDoc = (d: string | EditorDoc): d is EditorDoc => typeof d !== 'string';

/** Lines of a document, a final empty line (after a final break) not counting. */
function linesOf(doc: Text): number {
  if (doc.length === 0) return 0;
  return doc.line(doc.lines).length === 0 ? doc.lines - 1 : doc.lines;
}

export function editorText(doc: Text, base: Text, lineBreak: string): EditorText {
  return { doc, same: doc.eq(base), lines: linesOf(doc), text: () => doc.sliceString(0, doc.length, lineBreak) };
}

/** The search panel's words, from the page's catalog. */
function searchPhrases(t: ReturnType<typeof useT>): Record<string, string> {
  const w = (k: string) => t(`agent.editor.${k}`);
  return {
    Find: w('find'),
    Replace: w('replace'),
    next: w('next'),
    previous: w('previous'),
    all: w('all'),
    'match case': w('matchCase'),
    'by word': w('byWord'),
    regexp: w('regexp'),
    replace: w('replaceOne'),
    'replace all': w('replaceAll'),
    close: w('close'),
    'current match': w('currentMatch'),
    'on line': w('onLine'),
    'replaced $ matches': t('agent.editor.replacedMatches', { n: '$' }),
    'replaced match on line $': t('agent.editor.replacedLine', { n: '$' }),
  };
}

interface Built {
  ed: EditorView;
  lang: InstanceType<EditorModules['state']['Compartment']>;
}

function build(
  cm: EditorModules,
  parent: HTMLElement,
  opts: { doc: Text; readOnly: boolean; phrases: Record<string, string>; indentUnit: string },
  handlers: React.RefObject<Handlers>,
  compare: React.RefObject<{ base: Text; lineBreak: string } | null>,
): Built {
  const { state, view, commands, language, search } = cm;
  const lang = new state.Compartment();
  const save = () => {
    handlers.current?.onSave?.();
    return true;
  };
  const extensions = [
    view.lineNumbers(),
    view.highlightActiveLineGutter(),
    view.highlightSpecialChars(),
    commands.history(),
    view.drawSelection(),
    state.EditorState.allowMultipleSelections.of(true),
    state.EditorState.phrases.of(opts.phrases),
    language.indentUnit.of(opts.indentUnit),
    language.indentOnInput(),
    language.bracketMatching(),
    language.syntaxHighlighting(cm.highlighter),
    view.highlightActiveLine(),
    search.highlightSelectionMatches(),
    view.keymap.of([{ key: 'Mod-s', run: save, preventDefault: true }, commands.indentWithTab, ...commands.defaultKeymap, ...commands.historyKeymap, ...search.searchKeymap]),
    cm.editorTheme,
    lang.of([]),
    state.EditorState.readOnly.of(opts.readOnly),
    view.EditorView.updateListener.of((u) => {
      if (!u.docChanged) return;
      const c = compare.current;
      if (c) handlers.current?.onChange?.(editorText(u.state.doc, c.base, c.lineBreak));
    }),
  ];
  const ed = new view.EditorView({ parent, state: state.EditorState.create({ doc: opts.doc, extensions }) });
  return { ed, lang };
}

export function CodeEditor(props: CodeEditorProps) {
  const t = useT();
  const host = useRef<HTMLDivElement>(null);
  const handlers = useRef<Handlers>(props);
  handlers.current = { onChange: props.onChange, onSave: props.onSave };
  const docRef = useRef(props.doc);
  docRef.current = props.doc;
  // The outside document the editor shows (made with, or replaced by).
  const shownDoc = useRef<string | EditorDoc | null>(null);
  const baseRef = useRef(props.base);
  baseRef.current = props.base;
  const lineBreak = props.lineBreak ?? '\n';
  const lineBreakRef = useRef(lineBreak);
  lineBreakRef.current = lineBreak;
  const compare = useRef<{ base: Text; lineBreak: string } | null>(null);
  const [cm, setCm] = useState<EditorModules | null>(null);
  const [editor, setEditor] = useState<EditorView | null>(null);
  const readOnly = props.readOnly ?? false;
  const phrases = useRef(searchPhrases(t));
  const indentRef = useRef(props.indentUnit ?? '  ');
  indentRef.current = props.indentUnit ?? '  ';

  // A new path (or a change of writability) makes a new editor.
  useEffect(() => {
    let gone = false;
    let made: EditorView | null = null;
    void loadEditorModules().then((mods) => {
      if (gone || !host.current) return;
      const d = docRef.current;
      shownDoc.current = d;
      const first = isDoc(d) ? (d as Text) : baseText(mods, d);
      const base = baseRef.current !== undefined ? baseText(mods, baseRef.current) : first;
      compare.current = { base, lineBreak: lineBreakRef.current };
      const { ed, lang } = build(mods, host.current, { doc: first, readOnly, phrases: phrases.current, indentUnit: indentRef.current }, handlers, compare);
      made = ed;
      setCm(mods);
      setEditor(ed);
      // Very large texts stay plain: the parser would work through the whole
      // text again and again while the user types.
      if (first.length > LANGUAGE_LIMIT) return;
      void languageFor(props.path).then((support) => {
        if (!gone && support) ed.dispatch({ effects: lang.reconfigure(support) });
      });
    });
    return () => {
      gone = true;
      made?.destroy();
      setEditor(null);
    };
  }, [props.path, readOnly]);

  // The base text and the line break: later changes compare with them; a
  // new base is reported at once when it changes whether the text is the same.
  // This and the document below are taken in the commit itself: an effect
  // run later could meet text typed after the render it belongs to, and
  // put back the older text over it.
  const { base } = props;
  useLayoutEffect(() => {
    if (!cm || !editor || !compare.current) return;
    const was = compare.current;
    const next = base !== undefined ? baseText(cm, base) : was.base;
    compare.current = { base: next, lineBreak };
    if (next !== was.base) handlers.current?.onChange?.(editorText(editor.state.doc, next, lineBreak));
  }, [cm, editor, base, lineBreak]);

  // A document given from outside that differs from the editor's text
  // replaces it whole (a document the editor itself reported is its own).
  const { doc } = props;
  useLayoutEffect(() => {
    if (!cm || !editor || doc === shownDoc.current) return;
    shownDoc.current = doc;
    const cur = editor.state.doc;
    const next = isDoc(doc) ? (doc as Text) : baseText(cm, doc);
    if (next === cur || next.eq(cur)) return;
    editor.dispatch({ changes: { from: 0, to: cur.length, insert: next } });
  }, [cm, editor, doc]);

  return (
    <div className="relative h-full min-h-0" data-testid="code-editor">
      <div ref={host} className="h-full" data-path={props.path} />
      {!editor && (
        <span
          className="pm-spin absolute right-3 top-3 size-3.5 rounded-full border-2 border-[var(--pm-border)] border-t-[var(--pm-fg)]"
          role="status"
          aria-label={t('common.loading')}
          data-testid="editor-loading"
        />
      )}
    </div>
  );
}

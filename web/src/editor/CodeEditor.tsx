// The code editor of the files tab and the memory manager: CodeMirror 6,
// loaded on first use, with the page's highlight style and look.
import { useEffect, useRef, useState } from "react";
import type { EditorView } from "@codemirror/view";
import { useT } from "../locales/I18nContext";
import { languageFor, loadEditorModules, type EditorModules } from "./modules";

export interface CodeEditorProps {
  path: string;
  doc: string;
  onChange?: (text: string) => void;
  onSave?: () => void;
  readOnly?: boolean;
}

function build(cm: EditorModules, parent: HTMLElement, props: { doc: string; readOnly: boolean }, handlers: React.RefObject<Pick<CodeEditorProps, "onChange" | "onSave">>) {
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
    language.indentOnInput(),
    language.bracketMatching(),
    language.syntaxHighlighting(cm.highlighter),
    view.highlightActiveLine(),
    search.highlightSelectionMatches(),
    view.keymap.of([
      { key: "Mod-s", run: save, preventDefault: true },
      commands.indentWithTab,
      ...commands.defaultKeymap,
      ...commands.historyKeymap,
      ...search.searchKeymap,
    ]),
    cm.editorTheme,
    lang.of([]),
    state.EditorState.readOnly.of(props.readOnly),
    view.EditorView.updateListener.of((u) => {
      if (u.docChanged) handlers.current?.onChange?.(u.state.doc.toString());
    }),
  ];
  const ed = new view.EditorView({ parent, state: state.EditorState.create({ doc: props.doc, extensions }) });
  return { ed, lang };
}

export function CodeEditor(props: CodeEditorProps) {
  const t = useT();
  const host = useRef<HTMLDivElement>(null);
  const handlers = useRef<Pick<CodeEditorProps, "onChange" | "onSave">>(props);
  handlers.current = { onChange: props.onChange, onSave: props.onSave };
  const docRef = useRef(props.doc);
  docRef.current = props.doc;
  const [editor, setEditor] = useState<EditorView | null>(null);
  const readOnly = props.readOnly ?? false;

  // A new path (or a change of writability) makes a new editor.
  useEffect(() => {
    let gone = false;
    let made: EditorView | null = null;
    void loadEditorModules().then((cm) => {
      if (gone || !host.current) return;
      const { ed, lang } = build(cm, host.current, { doc: docRef.current, readOnly }, handlers);
      made = ed;
      setEditor(ed);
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

  // A document given from outside that differs from the editor's text
  // replaces it whole.
  useEffect(() => {
    if (!editor) return;
    const cur = editor.state.doc.toString();
    if (cur !== props.doc) editor.dispatch({ changes: { from: 0, to: cur.length, insert: props.doc } });
  }, [editor, props.doc]);

  return (
    <div className="relative h-full min-h-0" data-testid="code-editor">
      <div ref={host} className="h-full" data-path={props.path} />
      {!editor && (
        <span className="pm-spin absolute right-3 top-3 size-3.5 rounded-full border-2 border-[var(--pm-border)] border-t-[var(--pm-fg)]" role="status" aria-label={t("common.loading")} data-testid="editor-loading" />
      )}
    </div>
  );
}

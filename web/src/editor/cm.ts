// The editor's modules in one chunk, loaded on first use by modules.ts:
// CodeMirror's core packages, the page's highlight classes and the
// editor theme.
import * as state from "@codemirror/state";
import * as view from "@codemirror/view";
import * as commands from "@codemirror/commands";
import * as language from "@codemirror/language";
import * as search from "@codemirror/search";
import { highlightTree, tagHighlighter, tags as t } from "@lezer/highlight";
import "./editor.css";

export { state, view, commands, language, search, highlightTree };

/** Token classes shared by the editor and the diff view (styled in editor.css). */
export const highlighter = tagHighlighter([
  {
    tag: [t.keyword, t.operatorKeyword, t.modifier, t.controlKeyword, t.number, t.bool, t.null, t.atom],
    class: "pm-hl-kw",
  },
  { tag: [t.string, t.special(t.string), t.regexp], class: "pm-hl-str" },
  { tag: [t.comment, t.meta], class: "pm-hl-cmt" },
  { tag: [t.typeName, t.className, t.tagName], class: "pm-hl-type" },
  { tag: [t.propertyName, t.attributeName], class: "pm-hl-prop" },
  { tag: t.invalid, class: "pm-hl-bad" },
  { tag: t.heading, class: "pm-hl-h" },
  { tag: t.link, class: "pm-hl-link" },
]);

const mix = (colour: string, pct: number) => `color-mix(in srgb, ${colour} ${pct}%, transparent)`;

/** The editor's look; colours come from the page's theme variables. */
export const editorTheme = view.EditorView.theme({
  "&": { height: "100%", fontSize: "12px", backgroundColor: "transparent", color: "var(--pm-fg)" },
  "&.cm-focused": { outline: "none" },
  ".cm-scroller": {
    fontFamily: 'var(--pm-mono, "Geist Mono Variable"), "Geist Mono Variable", ui-monospace, SFMono-Regular, Menlo, Consolas, monospace',
    lineHeight: "20px",
  },
  ".cm-content": { padding: "12px 0", caretColor: "var(--pm-fg)" },
  ".cm-cursor, .cm-dropCursor": { borderLeftColor: "var(--pm-fg)" },
  ".cm-gutters": {
    backgroundColor: "var(--pm-bg)",
    color: "color-mix(in srgb, var(--pm-muted-fg) 60%, transparent)",
    border: "none",
    paddingLeft: "8px",
  },
  ".cm-activeLine": { backgroundColor: mix("var(--pm-fg)", 4) },
  ".cm-activeLineGutter": { backgroundColor: mix("var(--pm-fg)", 4), color: "var(--pm-fg)" },
  "&.cm-focused > .cm-scroller > .cm-selectionLayer .cm-selectionBackground, .cm-selectionBackground, .cm-content ::selection":
    { backgroundColor: mix("var(--pm-accent)", 25) },
  ".cm-selectionMatch": { backgroundColor: mix("var(--pm-accent)", 12) },
  "&.cm-focused .cm-matchingBracket, .cm-matchingBracket": { backgroundColor: mix("var(--pm-accent)", 18), outline: "none" },
  ".cm-searchMatch": { backgroundColor: mix("var(--pm-accent)", 20), outline: "none" },
  ".cm-searchMatch.cm-searchMatch-selected": { backgroundColor: mix("var(--pm-accent)", 35) },
  ".cm-panels": {
    backgroundColor: "var(--pm-popover, var(--pm-surface))",
    color: "var(--pm-popover-fg, var(--pm-fg))",
    borderColor: "var(--pm-border)",
  },
  ".cm-panels.cm-panels-top": { borderBottom: "1px solid var(--pm-border)" },
  ".cm-panels.cm-panels-bottom": { borderTop: "1px solid var(--pm-border)" },
  ".cm-textfield": { backgroundColor: "var(--pm-bg)", border: "1px solid var(--pm-border)", color: "var(--pm-fg)" },
  ".cm-button": { backgroundImage: "none", backgroundColor: "var(--pm-surface-muted)", border: "1px solid var(--pm-border)", color: "var(--pm-fg)" },
});

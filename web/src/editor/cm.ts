// The editor's modules in one chunk, loaded on first use by modules.ts:
// CodeMirror's core packages, the page's highlight classes and the
// editor theme.
import * as state from '@codemirror/state';
import * as view from '@codemirror/view';
import * as commands from '@codemirror/commands';
import * as language from '@codemirror/language';
import * as search from '@codemirror/search';
import { highlightTree, tagHighlighter, tags as t } from '@lezer/highlight';
import './editor.css';

export { state, view, commands, language, search, highlightTree };

/** Token classes shared by the editor and the diff view (styled in editor.css). */
export const highlighter = tagHighlighter([
  {
    tag: [t.keyword, t.operatorKeyword, t.modifier, t.controlKeyword, t.number, t.bool, t.null, t.atom],
    class: 'pm-hl-kw',
  },
  { tag: [t.string, t.special(t.string), t.regexp], class: 'pm-hl-str' },
  { tag: [t.comment, t.meta], class: 'pm-hl-cmt' },
  { tag: [t.typeName, t.className, t.tagName], class: 'pm-hl-type' },
  { tag: [t.propertyName, t.attributeName], class: 'pm-hl-prop' },
  { tag: t.invalid, class: 'pm-hl-bad' },
  { tag: t.heading, class: 'pm-hl-h' },
  { tag: t.link, class: 'pm-hl-link' },
]);

const mix = (colour: string, pct: number) => `color-mix(in srgb, ${colour} ${pct}%, transparent)`;

/** The editor's look; colours come from the page's theme variables. */
export const editorTheme = view.EditorView.theme({
  '&': { height: '100%', fontSize: '12px', backgroundColor: 'transparent', color: 'var(--pm-fg)' },
  '&.cm-focused': { outline: 'none' },
  '.cm-scroller': {
    fontFamily: 'var(--pm-mono, "Geist Mono Variable"), "Geist Mono Variable", ui-monospace, SFMono-Regular, Menlo, Consolas, monospace',
    lineHeight: '20px',
  },
  '.cm-content': { padding: '12px 0', caretColor: 'var(--pm-fg)' },
  '.cm-cursor, .cm-dropCursor': { borderLeftColor: 'var(--pm-fg)' },
  '.cm-gutters': {
    backgroundColor: 'var(--pm-bg)',
    color: 'color-mix(in srgb, var(--pm-muted-fg) 60%, transparent)',
    border: 'none',
    paddingLeft: '8px',
  },
  '.cm-activeLine': { backgroundColor: mix('var(--pm-fg)', 4) },
  '.cm-activeLineGutter': { backgroundColor: mix('var(--pm-fg)', 4), color: 'var(--pm-fg)' },
  '&.cm-focused > .cm-scroller > .cm-selectionLayer .cm-selectionBackground, .cm-selectionBackground, .cm-content ::selection': { backgroundColor: mix('var(--pm-accent)', 25) },
  '.cm-selectionMatch': { backgroundColor: mix('var(--pm-accent)', 12) },
  '&.cm-focused .cm-matchingBracket, .cm-matchingBracket': { backgroundColor: mix('var(--pm-accent)', 18), outline: 'none' },
  '.cm-searchMatch': { backgroundColor: mix('var(--pm-accent)', 20), outline: 'none' },
  '.cm-searchMatch.cm-searchMatch-selected': { backgroundColor: mix('var(--pm-accent)', 35) },
  '.cm-panels': {
    backgroundColor: 'var(--pm-popover, var(--pm-surface))',
    color: 'var(--pm-popover-fg, var(--pm-fg))',
    borderColor: 'var(--pm-border)',
  },
  '.cm-panels.cm-panels-top': { borderBottom: '1px solid var(--pm-border)' },
  '.cm-panels.cm-panels-bottom': { borderTop: '1px solid var(--pm-border)' },
  // The search panel, drawn like the page's own controls.
  '.cm-panel.cm-search': {
    display: 'flex',
    flexWrap: 'wrap',
    alignItems: 'center',
    gap: '6px',
    padding: '6px 32px 6px 8px',
    fontFamily: 'inherit',
    fontSize: '12px',
  },
  '.cm-panel.cm-search br': { flexBasis: '100%', height: 0, content: '""' },
  '.cm-textfield': {
    height: '26px',
    margin: 0,
    padding: '0 8px',
    borderRadius: '6px',
    backgroundColor: 'var(--pm-bg)',
    border: '1px solid var(--pm-border)',
    color: 'var(--pm-fg)',
    fontFamily: 'inherit',
    fontSize: '12px',
    outline: 'none',
  },
  '.cm-textfield:focus': { borderColor: 'color-mix(in srgb, var(--pm-accent) 70%, var(--pm-border))' },
  '.cm-button': {
    height: '26px',
    margin: 0,
    padding: '0 10px',
    borderRadius: '6px',
    backgroundImage: 'none',
    backgroundColor: 'var(--pm-surface-muted, var(--pm-surface))',
    border: '1px solid var(--pm-border)',
    color: 'var(--pm-fg)',
    fontFamily: 'inherit',
    fontSize: '12px',
    cursor: 'pointer',
  },
  '.cm-button:hover': { backgroundColor: 'var(--pm-hover)' },
  '.cm-button:active': { backgroundImage: 'none' },
  '.cm-panel.cm-search label': {
    display: 'inline-flex',
    alignItems: 'center',
    gap: '5px',
    margin: '0 2px',
    fontSize: '12px',
    color: 'var(--pm-muted-fg)',
    cursor: 'pointer',
    userSelect: 'none',
  },
  '.cm-panel.cm-search input[type="checkbox"]': {
    appearance: 'none',
    width: '14px',
    height: '14px',
    margin: 0,
    borderRadius: '4px',
    border: '1px solid var(--pm-border)',
    backgroundColor: 'var(--pm-bg)',
    display: 'inline-grid',
    placeContent: 'center',
    cursor: 'pointer',
  },
  '.cm-panel.cm-search input[type="checkbox"]:checked': {
    backgroundColor: 'var(--pm-accent)',
    borderColor: 'var(--pm-accent)',
    backgroundImage:
      "url(\"data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24' fill='none' stroke='white' stroke-width='3.5' stroke-linecap='round' stroke-linejoin='round'%3E%3Cpath d='M5 12l5 5L20 7'/%3E%3C/svg%3E\")",
    backgroundSize: '10px 10px',
    backgroundRepeat: 'no-repeat',
    backgroundPosition: 'center',
  },
  '.cm-panel.cm-search input[type="checkbox"]:focus-visible': { outline: '2px solid color-mix(in srgb, var(--pm-accent) 50%, transparent)', outlineOffset: '1px' },
  '.cm-panel.cm-search [name="close"]': {
    position: 'absolute',
    top: '6px',
    right: '8px',
    width: '22px',
    height: '22px',
    padding: 0,
    borderRadius: '6px',
    border: 'none',
    background: 'transparent',
    color: 'var(--pm-muted-fg)',
    fontSize: '16px',
    lineHeight: '22px',
    cursor: 'pointer',
  },
  '.cm-panel.cm-search [name="close"]:hover': { backgroundColor: 'var(--pm-hover)', color: 'var(--pm-fg)' },
});

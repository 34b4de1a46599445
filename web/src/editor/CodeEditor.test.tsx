import { render, waitFor } from '@testing-library/react';
import { EditorView } from '@codemirror/view';
import { describe, expect, it, vi } from 'vitest';
import { CodeEditor, type EditorText } from './CodeEditor';
import { I18nContext } from '../locales/I18nContext';
import { catalogs, makeTranslate } from '../locales/i18n';

// Generous bounds: the editor's chunk loads lazily and the machine may be busy.

async function mounted(el: React.ReactElement) {
  const r = render(el);
  await waitFor(() => expect(r.container.querySelector('.cm-editor')).not.toBeNull());
  const view = EditorView.findFromDOM(r.container.querySelector('.cm-editor') as HTMLElement)!;
  return { ...r, view };
}

// jsdom lays nothing out; CodeMirror measures ranges.
const rects = () => Object.assign([], { item: () => null }) as unknown as DOMRectList;
// eslint-disable-next-line @typescript-eslint/unbound-method -- installs stubs on the prototype; nothing is called unbound
Range.prototype.getClientRects ??= rects;
// eslint-disable-next-line @typescript-eslint/unbound-method -- as above
Range.prototype.getBoundingClientRect ??= () => new DOMRect();

describe('CodeEditor', () => {
  it('reports whole-text changes, saves on Mod-s with the default prevented, and follows an outside doc', async () => {
    const onChange = vi.fn();
    const onSave = vi.fn();
    const { view, rerender } = await mounted(<CodeEditor path="a.ts" doc="let a = 1;" onChange={onChange} onSave={onSave} />);
    view.dispatch({ changes: { from: view.state.doc.length, insert: '\nlet b = 2;' } });
    const last = () => onChange.mock.lastCall![0] as EditorText;
    expect(last().text()).toBe('let a = 1;\nlet b = 2;');
    expect(last()).toMatchObject({ same: false, lines: 2 });

    const key = new KeyboardEvent('keydown', { key: 's', code: 'KeyS', ctrlKey: true, bubbles: true, cancelable: true });
    view.contentDOM.dispatchEvent(key);
    expect(onSave).toHaveBeenCalledTimes(1);
    expect(key.defaultPrevented).toBe(true);

    rerender(<CodeEditor path="a.ts" doc="replaced" onChange={onChange} onSave={onSave} />);
    await waitFor(() => expect(view.state.doc.toString()).toBe('replaced'));
  });

  it("keeps a CRLF text's line breaks, compares like with like and follows a new base", async () => {
    const onChange = vi.fn();
    const crlf = 'one\r\ntwo\r\nthree\r\n';
    const { view, rerender } = await mounted(<CodeEditor path="a.txt" doc={crlf} base={crlf} lineBreak={'\r\n'} onChange={onChange} />);
    const last = () => onChange.mock.lastCall![0] as EditorText;
    // An edit and its undoing: the same text again, line breaks and all.
    view.dispatch({ changes: { from: 3, insert: '!' } });
    expect(last()).toMatchObject({ same: false, lines: 3 });
    expect(last().text()).toBe('one!\r\ntwo\r\nthree\r\n');
    view.dispatch({ changes: { from: 3, to: 4 } });
    expect(last().same).toBe(true);
    expect(last().text()).toBe(crlf);
    // A typed line break is written as the file's.
    view.dispatch({ changes: { from: 0, insert: 'zero\n' } });
    expect(last().text()).toBe('zero\r\n' + crlf);
    // A new base equal to the text: reported as the same at once.
    rerender(<CodeEditor path="a.txt" doc={crlf} base={'zero\r\n' + crlf} lineBreak={'\r\n'} onChange={onChange} />);
    await waitFor(() => expect(last().same).toBe(true));
  });

  it('shows a document it reported earlier in a new editor, compared with the same base', async () => {
    const onChange = vi.fn();
    const first = await mounted(<CodeEditor path="b.txt" doc={'abc\n'} onChange={onChange} />);
    first.view.dispatch({ changes: { from: 0, insert: 'x' } });
    const edit = onChange.mock.lastCall![0] as EditorText;
    first.unmount();
    const again = await mounted(<CodeEditor path="b.txt" doc={edit.doc} base={'abc\n'} onChange={onChange} />);
    expect(again.view.state.doc.toString()).toBe('xabc\n');
    again.view.dispatch({ changes: { from: 0, to: 1 } });
    expect((onChange.mock.lastCall![0] as EditorText).same).toBe(true);
  });

  it("shows the search panel in the page's words", async () => {
    const { view, container } = await mounted(<CodeEditor path="c.txt" doc="find me" />);
    const { openSearchPanel } = await import('@codemirror/search');
    openSearchPanel(view);
    const panel = container.querySelector('.cm-search')!;
    expect(panel.textContent).toContain('Match case');
    expect(panel.textContent).toContain('Replace all');
    expect(panel.textContent).not.toMatch(/\bmatch case\b|\breplace all\b|\bnext\b/);
  });

  it('shows the search panel in Chinese with the Chinese catalog', async () => {
    const { view, container } = await mounted(
      <I18nContext.Provider value={makeTranslate(catalogs['zh-CN'], catalogs.en)}>
        <CodeEditor path="c.txt" doc="find me" />
      </I18nContext.Provider>,
    );
    const { openSearchPanel } = await import('@codemirror/search');
    openSearchPanel(view);
    const panel = container.querySelector('.cm-search')!;
    expect(panel.textContent).toContain('区分大小写');
    expect(panel.textContent).toContain('全部替换');
  });

  it("switches in the file's language once it loads", async () => {
    const { container } = await mounted(<CodeEditor path="x.json" doc={'{"a": 1}'} />);
    await waitFor(() => expect(container.querySelector('.pm-hl-str, .pm-hl-prop')).not.toBeNull());
  });
});

// The files tab with the real code editor: line endings kept byte for byte,
// unsaved edits that outlive the editor, and files that are not UTF-8.
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { EditorView } from '@codemirror/view';
import { describe, expect, it, vi } from 'vitest';
import { TransportContext } from '../shared/context';
import type { Transport } from '../client-core/transport';
import { RequestProvider } from '../lib/requests';
import { ClientError } from '../client-core/clientError';
import { indentMore, insertNewlineAndIndent } from '@codemirror/commands';
import { Drafts, DraftsContext } from './drafts';
import { FilesTab } from './FilesTab';

// jsdom lays nothing out; CodeMirror measures ranges.
const rects = () => Object.assign([], { item: () => null }) as unknown as DOMRectList;
// eslint-disable-next-line @typescript-eslint/unbound-method -- installs stubs on the prototype; nothing is called unbound
Range.prototype.getClientRects ??= rects;
// eslint-disable-next-line @typescript-eslint/unbound-method -- as above
Range.prototype.getBoundingClientRect ??= () => new DOMRect();

/** Files of two threads as bytes; writes land here as the bytes sent. */
function fakeFs(files: Record<string, Uint8Array | string>) {
  const bytes = (v: Uint8Array | string) => (typeof v === 'string' ? new TextEncoder().encode(v) : v);
  const fs = new Map(Object.entries(files).map(([k, v]) => [k, bytes(v)]));
  const writes: [string, string][] = [];
  const tr = {
    listDir: vi.fn(async (id: string) => ({ entries: [...fs.keys()].filter((k) => k.startsWith(id + ':')).map((k) => ({ name: k.slice(id.length + 1), type: 'file' })), truncated: false })),
    readFile: vi.fn(async (id: string, path: string) => {
      const b = fs.get(`${id}:${path}`);
      if (!b) throw new ClientError('not_found');
      return new Blob([b as BlobPart]);
    }),
    writeFile: vi.fn(async (id: string, path: string, content: string) => {
      writes.push([`${id}:${path}`, content]);
      fs.set(`${id}:${path}`, bytes(content));
      return {};
    }),
  };
  return { tr, fs, writes, text: (k: string) => new TextDecoder().decode(fs.get(k)) };
}

function mount(tr: object, drafts = new Drafts(), first = 'a.txt') {
  const el = (thread: string, path: string, shown = true, version = 0) => (
    <DraftsContext.Provider value={drafts}>
      <RequestProvider>
        <TransportContext.Provider value={tr as Transport}>
          {shown && <FilesTab threadId={thread} changes={[]} version={version} path={path} onSelect={() => {}} confirm={async () => true} />}
        </TransportContext.Provider>
      </RequestProvider>
    </DraftsContext.Provider>
  );
  const r = render(el('t1', first));
  return { ...r, drafts, show: (thread: string, path: string, shown = true, version = 0) => r.rerender(el(thread, path, shown, version)) };
}

async function editorView(): Promise<EditorView> {
  const el = await waitFor(() => {
    const e = document.querySelector('.cm-editor');
    expect(e).not.toBeNull();
    return e as HTMLElement;
  });
  return EditorView.findFromDOM(el)!;
}
const type = (v: EditorView, at: number, text: string) => v.dispatch({ changes: { from: at, insert: text } });
const dirtyDot = () => screen.queryAllByTestId('unsaved-dot')[0] ?? null;

describe('files tab with the editor', () => {
  it('opens a CRLF file clean, Discard clears an edit, and Save writes the CRLF back byte for byte', async () => {
    const crlf = 'first line\r\nsecond line\r\nthird\r\n';
    const f = fakeFs({ 't1:a.txt': crlf });
    mount(f.tr);
    let v = await editorView();
    await new Promise((r) => setTimeout(r, 50));
    expect(dirtyDot()).toBeNull();
    expect(screen.queryByTestId('file-save')).toBeNull();
    expect(screen.getByTestId('file-lines')).toHaveTextContent('3 lines');

    type(v, 5, '!');
    await waitFor(() => expect(dirtyDot()).not.toBeNull());
    fireEvent.click(screen.getByTestId('file-discard'));
    await waitFor(() => expect(dirtyDot()).toBeNull());
    v = await editorView();
    expect(v.state.doc.toString()).toBe('first line\nsecond line\nthird\n');

    // Editing back to the loaded text is no edit either.
    type(v, 0, 'x');
    await waitFor(() => expect(dirtyDot()).not.toBeNull());
    v.dispatch({ changes: { from: 0, to: 1 } });
    await waitFor(() => expect(dirtyDot()).toBeNull());

    type(v, v.state.doc.length, 'fourth\n');
    await waitFor(() => expect(screen.getByTestId('file-save')).toBeInTheDocument());
    fireEvent.click(screen.getByTestId('file-save'));
    await waitFor(() => expect(f.writes).toHaveLength(1));
    expect(f.text('t1:a.txt')).toBe('first line\r\nsecond line\r\nthird\r\nfourth\r\n');
    await waitFor(() => expect(dirtyDot()).toBeNull());
  });

  it('keeps an edit typed while the page is still catching up with the one before it', async () => {
    const f = fakeFs({ 't1:a.txt': 'one\n' });
    const m = mount(f.tr);
    const v = await editorView();
    // The second edit lands once the first one's render is on screen but
    // before its effects have run, as on a busy page while the user types on.
    const second = new Promise<void>((done) => {
      const seen = new MutationObserver(() => {
        if (!dirtyDot()) return;
        seen.disconnect();
        type(v, v.state.doc.length, 'two\n');
        done();
      });
      seen.observe(document.body, { subtree: true, childList: true });
    });
    type(v, 0, 'x');
    await second;
    await act(async () => {});
    expect(v.state.doc.toString()).toBe('xone\ntwo\n');
    expect(m.drafts.get('t1', 'a.txt')?.edit.text()).toBe('xone\ntwo\n');
  });

  it('keeps an unsaved edit while the editor is hidden or another thread shows, until it is discarded', async () => {
    const f = fakeFs({ 't1:a.txt': 'one\n', 't2:a.txt': 'other\n' });
    const m = mount(f.tr);
    type(await editorView(), 0, 'edited ');
    await waitFor(() => expect(dirtyDot()).not.toBeNull());

    // The tab switches away (the files tab unmounts) and back.
    m.show('t1', 'a.txt', false);
    expect(document.querySelector('.cm-editor')).toBeNull();
    m.show('t1', 'a.txt');
    await waitFor(async () => expect((await editorView()).state.doc.toString()).toBe('edited one\n'));
    expect(dirtyDot()).not.toBeNull();

    // Another thread's file shows its own text; coming back, the edit is there.
    m.show('t2', 'a.txt');
    await waitFor(async () => expect((await editorView()).state.doc.toString()).toBe('other\n'));
    expect(dirtyDot()).toBeNull();
    m.show('t1', 'a.txt');
    await waitFor(async () => expect((await editorView()).state.doc.toString()).toBe('edited one\n'));
    expect(m.drafts.pathsOf('t1')).toEqual(['a.txt']);

    fireEvent.click(await screen.findByTestId('file-discard'));
    await waitFor(() => expect(dirtyDot()).toBeNull());
    expect(m.drafts.size).toBe(0);
    expect(f.writes).toEqual([]);
  });

  it('shows a file that is not UTF-8 read-only and says why', async () => {
    const f = fakeFs({ 't1:a.txt': new Uint8Array([0x63, 0x61, 0x66, 0xe9, 0x0a]) });
    mount(f.tr);
    await screen.findByTestId('file-text');
    expect(document.querySelector('.cm-editor')).toBeNull();
    expect(screen.getByTestId('file-readonly')).toHaveTextContent('Not valid UTF-8: read-only, so its bytes stay as they are');
  });
});

/** Types `insert` right after the first `after` in the editor's text. */
const typeAfter = (v: EditorView, after: string, insert: string) => {
  const at = v.state.doc.toString().indexOf(after);
  expect(at).toBeGreaterThanOrEqual(0);
  type(v, at + after.length, insert);
};
const save = async (f: ReturnType<typeof fakeFs>, writes: number) => {
  fireEvent.click(await screen.findByTestId('file-save'));
  await waitFor(() => expect(f.writes).toHaveLength(writes));
};

describe('line breaks and indentation of the file itself', () => {
  // After one edit and Save, the bytes on disk: every line nobody touched keeps its own break.
  it.each([
    ['mixed breaks, an edit on a CRLF line', 'a\nb\r\nc\r\n', 'c', '!', 'a\nb\r\nc!\r\n', '3 lines'],
    ['mixed breaks, an edit on the LF line', 'a\nb\r\nc\r\n', 'a', '!', 'a!\nb\r\nc\r\n', '3 lines'],
    ['mixed breaks, a new line takes the usual CRLF', 'a\r\nb\r\nc\n', 'a', '\nnew', 'a\r\nnew\r\nb\r\nc\n', '3 lines'],
    ['CR only', 'one\rtwo\rthree\r', 'two', 'X', 'one\rtwoX\rthree\r', '3 lines'],
    ['a log with bare CRs', 'step 10%\rstep 20%\rstep 30%\ndone\n', 'done', '!', 'step 10%\rstep 20%\rstep 30%\ndone!\n', '4 lines'],
    ['no final break', 'x\r\ny', 'y', 'z', 'x\r\nyz', '2 lines'],
    ['one line', 'x', 'x', 'y', 'xy', '1 line'],
  ])('%s', async (_name, before, after, insert, want, lines) => {
    const f = fakeFs({ 't1:a.txt': before });
    mount(f.tr);
    const v = await editorView();
    expect(screen.getByTestId('file-lines')).toHaveTextContent(new RegExp(`^${lines}$`));
    typeAfter(v, after, insert);
    await save(f, 1);
    expect(JSON.stringify(f.text('t1:a.txt'))).toBe(JSON.stringify(want));
  });

  // Enter at the end of the second line, then Tab (the editor's indent key) on the new line.
  it.each([
    ['Makefile', 'all:\n\tcc -o x x.c\n', '\t', '\t\t'],
    ['Makefile', 'all:\n', '', '\t'],
    ['build.mk', 'x:\n    echo\n', '\t', '\t\t'],
    ['main.go', 'func f() {\n\treturn\n}\n', '\t', '\t\t'],
    ['notes.txt', 'list:\n    item\n', '    ', '        '],
    ['notes.txt', 'list:\n  item\n', '  ', '    '],
    ['notes.txt', 'plain\ntext\n', '', '  '],
  ])('%s holding %j: Enter indents %j, then Tab %j', async (path, text, afterEnter, afterTab) => {
    const f = fakeFs({ ['t1:' + path]: text });
    mount(f.tr, new Drafts(), path);
    const v = await editorView();
    v.dispatch({ selection: { anchor: v.state.doc.line(2).to } });
    insertNewlineAndIndent(v);
    expect(v.state.doc.line(3).text).toBe(afterEnter);
    indentMore(v);
    expect(v.state.doc.line(3).text).toBe(afterTab);
  });
});

describe('a file changed or deleted by another writer', () => {
  const conflict = () => screen.queryByTestId('file-conflict');

  it('Save does not write over a file changed on disk; the notice offers compare, keep mine and take theirs', async () => {
    const f = fakeFs({ 't1:a.txt': 'one\ntwo\n' });
    mount(f.tr);
    typeAfter(await editorView(), 'one', ' (mine)');
    await waitFor(() => expect(dirtyDot()).not.toBeNull());
    // The agent or a terminal writes the file meanwhile.
    f.fs.set('t1:a.txt', new TextEncoder().encode('one\ntwo\nthree (theirs)\n'));
    fireEvent.click(screen.getByTestId('file-save'));
    await waitFor(() => expect(conflict()).toHaveAttribute('data-kind', 'changed'));
    expect(f.writes).toEqual([]);
    expect(f.text('t1:a.txt')).toBe('one\ntwo\nthree (theirs)\n');
    expect((await editorView()).state.doc.toString()).toBe('one (mine)\ntwo\n');
    // Save again still asks (the notice stays, nothing is written).
    fireEvent.keyDown((await editorView()).contentDOM, { key: 's', ctrlKey: true });
    fireEvent.click(screen.getByTestId('file-save'));
    await waitFor(() => expect(f.tr.readFile.mock.calls.length).toBeGreaterThanOrEqual(3));
    expect(f.writes).toEqual([]);

    fireEvent.click(screen.getByTestId('conflict-compare'));
    const cmp = await screen.findByTestId('file-compare');
    await waitFor(() => expect(cmp.textContent).toContain('three (theirs)'));
    expect(cmp.textContent).toContain('one (mine)');
    fireEvent.click(screen.getByTestId('conflict-compare'));

    fireEvent.click(screen.getByTestId('conflict-keep'));
    await waitFor(() => expect(f.writes).toHaveLength(1));
    expect(f.text('t1:a.txt')).toBe('one (mine)\ntwo\n');
    await waitFor(() => expect(conflict()).toBeNull());
    expect(dirtyDot()).toBeNull();
  });

  it('take theirs drops the draft and shows the file on disk, writing nothing', async () => {
    const f = fakeFs({ 't1:a.txt': 'base\n' });
    const m = mount(f.tr);
    typeAfter(await editorView(), 'base', ' mine');
    await waitFor(() => expect(dirtyDot()).not.toBeNull());
    f.fs.set('t1:a.txt', new TextEncoder().encode('theirs\n'));
    // The agent finished a command: the file is read again, and the notice shows without a save.
    m.show('t1', 'a.txt', true, 1);
    await waitFor(() => expect(conflict()).toHaveAttribute('data-kind', 'changed'));
    fireEvent.click(screen.getByTestId('conflict-take'));
    await waitFor(async () => expect((await editorView()).state.doc.toString()).toBe('theirs\n'));
    expect(conflict()).toBeNull();
    expect(dirtyDot()).toBeNull();
    expect(m.drafts.size).toBe(0);
    expect(f.writes).toEqual([]);
  });

  it('a clean view shows the new text when the file changed, when shown again or chosen again', async () => {
    const f = fakeFs({ 't1:a.txt': 'v1\n' });
    const m = mount(f.tr);
    await waitFor(async () => expect((await editorView()).state.doc.toString()).toBe('v1\n'));
    f.fs.set('t1:a.txt', new TextEncoder().encode('v2\n'));
    m.show('t1', 'a.txt', false);
    m.show('t1', 'a.txt');
    await waitFor(async () => expect((await editorView()).state.doc.toString()).toBe('v2\n'));
    f.fs.set('t1:a.txt', new TextEncoder().encode('v3\n'));
    fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    await waitFor(async () => expect((await editorView()).state.doc.toString()).toBe('v3\n'));
    f.fs.set('t1:a.txt', new TextEncoder().encode('v4\n'));
    fireEvent.click(await screen.findByRole('treeitem', { name: 'a.txt' }));
    await waitFor(async () => expect((await editorView()).state.doc.toString()).toBe('v4\n'));
    expect(conflict()).toBeNull();
    expect(f.writes).toEqual([]);
  });

  it('a file deleted on disk is not re-created by Save; only "keep mine and re-create" writes it', async () => {
    const f = fakeFs({ 't1:a.txt': 'keep\n', 't1:b.txt': 'other\n' });
    mount(f.tr);
    typeAfter(await editorView(), 'keep', ' this');
    await waitFor(() => expect(dirtyDot()).not.toBeNull());
    f.fs.delete('t1:a.txt');
    fireEvent.click(screen.getByTestId('file-save'));
    await waitFor(() => expect(conflict()).toHaveAttribute('data-kind', 'deleted'));
    expect(f.writes).toEqual([]);
    expect(f.fs.has('t1:a.txt')).toBe(false);
    expect((await editorView()).state.doc.toString()).toBe('keep this\n');

    fireEvent.click(screen.getByTestId('conflict-keep'));
    await waitFor(() => expect(f.writes).toHaveLength(1));
    expect(f.text('t1:a.txt')).toBe('keep this\n');
  });

  it('a deleted file whose draft is dropped shows that it no longer exists', async () => {
    const f = fakeFs({ 't1:a.txt': 'gone\n' });
    mount(f.tr);
    typeAfter(await editorView(), 'gone', '!');
    f.fs.delete('t1:a.txt');
    fireEvent.click(await screen.findByTestId('file-save'));
    await waitFor(() => expect(conflict()).toHaveAttribute('data-kind', 'deleted'));
    fireEvent.click(screen.getByTestId('conflict-take'));
    await screen.findByText('This file no longer exists');
    expect(document.querySelector('.cm-editor')).toBeNull();
    expect(f.writes).toEqual([]);
  });
});

describe('a save too large for the server', () => {
  it.each([
    ['over 4 MiB in the page', 4 * 1024 * 1024 + 1, false],
    ['refused by the server as too large', 1000, true],
  ])('%s: says it is too large and keeps the edit', async (_name, size, refuse) => {
    const f = fakeFs({ 't1:a.txt': 'a\n' });
    if (refuse) f.tr.writeFile.mockRejectedValueOnce(new ClientError('file_too_large'));
    mount(f.tr);
    type(await editorView(), 0, 'y'.repeat(size));
    fireEvent.click(await screen.findByTestId('file-save'));
    expect(await screen.findByText('Too large to save: a file can be at most 4 MB')).toBeTruthy();
    expect(f.text('t1:a.txt')).toBe('a\n');
    expect(dirtyDot()).not.toBeNull();
  });
});

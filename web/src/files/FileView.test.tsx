// The files tab with the real code editor: line endings kept byte for byte,
// unsaved edits that outlive the editor, and files that are not UTF-8.
import { configure, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { EditorView } from '@codemirror/view';
import { describe, expect, it, vi } from 'vitest';
import { TransportContext } from '../shared/context';
import type { Transport } from '../client-core/transport';
import { RequestProvider } from '../lib/requests';
import { Drafts, DraftsContext } from './drafts';
import { FilesTab } from './FilesTab';

configure({ asyncUtilTimeout: 15_000 });
vi.setConfig({ testTimeout: 60_000 });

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
    readFile: vi.fn(async (id: string, path: string) => new Blob([fs.get(`${id}:${path}`)! as BlobPart])),
    writeFile: vi.fn(async (id: string, path: string, content: string) => {
      writes.push([`${id}:${path}`, content]);
      fs.set(`${id}:${path}`, bytes(content));
      return {};
    }),
  };
  return { tr, fs, writes, text: (k: string) => new TextDecoder().decode(fs.get(k)) };
}

function mount(tr: object, drafts = new Drafts()) {
  const el = (thread: string, path: string, shown = true) => (
    <DraftsContext.Provider value={drafts}>
      <RequestProvider>
        <TransportContext.Provider value={tr as Transport}>
          {shown && <FilesTab threadId={thread} changes={[]} version={0} path={path} onSelect={() => {}} confirm={async () => true} />}
        </TransportContext.Provider>
      </RequestProvider>
    </DraftsContext.Provider>
  );
  const r = render(el('t1', 'a.txt'));
  return { ...r, drafts, show: (thread: string, path: string, shown = true) => r.rerender(el(thread, path, shown)) };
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

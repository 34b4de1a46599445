import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { ClientError } from '../client-core/clientError';
import { TransportContext } from '../shared/context';
import type { Transport } from '../client-core/transport';
import { RequestProvider } from '../lib/requests';
import { FilesTab, type FileChangeRef } from './FilesTab';
import { Drafts, DraftsContext } from './drafts';

// Generous bounds: the editor's chunk loads lazily and the machine may be busy.

// The editor itself is CodeMirror; here a text area with the same props.
vi.mock('../editor/CodeEditor', async () => ({ CodeEditor: (await import('../editor/FakeCodeEditor')).FakeCodeEditor }));

// The file rows' icon, counted: how often file rows are drawn.
const drawn = vi.hoisted(() => ({ fileRows: 0 }));
vi.mock('lucide-react', async (importOriginal) => {
  const icons = await importOriginal<typeof import('lucide-react')>();
  const Icon = icons.File;
  return {
    ...icons,
    File: (p: React.ComponentProps<typeof Icon>) => {
      drawn.fileRows++;
      return <Icon {...p} />;
    },
  };
});

type Tree = Record<string, string | Uint8Array | null>; // path -> content; null = folder

function fakeFs(files: Tree, opts: { editable?: boolean; writable?: boolean; failList?: boolean } = {}) {
  const fs: Tree = { ...files };
  const calls: string[] = [];
  const children = (dir: string) => {
    const pre = dir === '.' ? '' : dir + '/';
    const names = new Map<string, string>();
    for (const p of Object.keys(fs)) {
      if (!p.startsWith(pre) || p === dir) continue;
      const rest = p.slice(pre.length);
      const name = rest.split('/')[0];
      names.set(name, rest.includes('/') || fs[p] === null ? 'dir' : 'file');
    }
    return [...names].map(([name, type]) => ({ name, type }));
  };
  const tr: Record<string, unknown> = {
    listDir: vi.fn(async (_id: string, path: string) => {
      calls.push('ls ' + path);
      if (opts.failList) throw new ClientError('sandbox_unavailable');
      return { entries: children(path), truncated: path === 'big' };
    }),
    readFile: vi.fn(async (_id: string, path: string) => {
      calls.push('read ' + path);
      const c = fs[path];
      if (c === undefined || c === null) throw new ClientError('not_found');
      if (typeof c === 'string' && c === 'TOO_LARGE') throw new ClientError('file_too_large');
      return new Blob([c as BlobPart]);
    }),
  };
  if (opts.writable !== false)
    tr.writeFile = vi.fn(async (_id: string, path: string, content: string) => {
      calls.push('write ' + path);
      if (content.includes('FAIL')) throw new ClientError('fs_failed');
      fs[path] = content;
      return { kind: 'update' };
    });
  if (opts.editable) {
    tr.createEntry = vi.fn(async (_id: string, path: string, type: string) => {
      calls.push(`create ${path} ${type}`);
      if (fs[path] !== undefined) throw new ClientError('file_exists');
      fs[path] = type === 'dir' ? null : '';
    });
    tr.moveEntry = vi.fn(async (_id: string, from: string, to: string) => {
      calls.push(`move ${from} ${to}`);
      for (const p of Object.keys(fs))
        if (p === from || p.startsWith(from + '/')) {
          fs[to + p.slice(from.length)] = fs[p];
          delete fs[p];
        }
    });
    tr.deleteEntry = vi.fn(async (_id: string, path: string) => {
      calls.push(`delete ${path}`);
      for (const p of Object.keys(fs)) if (p === path || p.startsWith(path + '/')) delete fs[p];
    });
  }
  return { tr, fs, calls };
}

function Harness(props: { tr: Record<string, unknown>; changes?: FileChangeRef[]; confirm?: (m: string) => Promise<boolean>; version?: number; threadId?: string; start?: string }) {
  const [path, setPath] = useState(props.start ?? '');
  return (
    <TransportContext.Provider value={props.tr as unknown as Transport}>
      <div data-testid="selected">{path}</div>
      <FilesTab threadId={props.threadId ?? 't1'} changes={props.changes ?? []} version={props.version ?? 0} path={path} onSelect={setPath} confirm={props.confirm} />
    </TransportContext.Provider>
  );
}

function mount(el: React.ReactElement) {
  const drafts = new Drafts();
  const wrap = (x: React.ReactElement) => (
    <DraftsContext.Provider value={drafts}>
      <RequestProvider>{x}</RequestProvider>
    </DraftsContext.Provider>
  );
  const r = render(wrap(el));
  return {
    ...r,
    drafts,
    rerender: (next: React.ReactElement) => r.rerender(wrap(next)),
  };
}

const rows = () => screen.queryAllByRole('treeitem').map((e) => e.getAttribute('aria-label'));
const file = (path: string) => screen.findByText((_, el) => el?.getAttribute('data-testid') === 'tree-file' && el.getAttribute('data-path') === path);
const dir = (path: string) => screen.findByText((_, el) => el?.getAttribute('data-testid') === 'tree-dir' && el.getAttribute('data-path') === path);

describe('files tab: tree', () => {
  it('lists the root in the order received, loads folders only when opened, and marks changed files', async () => {
    const { tr, calls } = fakeFs({ 'zeta/x.txt': 'x', 'B.md': 'b', 'a.txt': 'a', empty: null, 'big/one': '1' });
    mount(<Harness tr={tr} changes={[{ path: '/workspace/a.txt', change: { path: '/workspace/a.txt', diff: '@@ -1 +1 @@\n-o\n+a\n' } }]} />);
    await screen.findByTestId('files-live');
    expect(rows()).toEqual(['zeta', 'B.md', 'a.txt', 'empty', 'big']);
    expect(calls).toEqual(['ls .']);
    const changed = within((await file('a.txt')) as HTMLElement).queryByTestId('changed-dot');
    expect(changed).not.toBeNull();
    expect(within((await file('B.md')) as HTMLElement).queryByTestId('changed-dot')).toBeNull();

    fireEvent.click(await dir('zeta'));
    expect(await file('zeta/x.txt')).toBeTruthy();
    fireEvent.click(await dir('empty'));
    expect(await screen.findByText('Empty folder')).toBeTruthy();
    fireEvent.click(await dir('big'));
    expect(await screen.findByText('Showing the first 2000 entries')).toBeTruthy();
    expect(calls).toEqual(['ls .', 'ls zeta', 'ls empty', 'ls big']);
  });

  it('reveals a file chosen from outside: its folders open and its row shows', async () => {
    const { tr, calls } = fakeFs({ 'src/deep/a.ts': 'a', 'src/b.ts': 'b' });
    mount(<Harness tr={tr} start="src/deep/a.ts" />);
    const row = (await file('src/deep/a.ts')) as HTMLElement;
    expect(row.getAttribute('aria-selected')).toBe('true');
    expect(calls.filter((c) => c.startsWith('ls'))).toEqual(['ls .', 'ls src', 'ls src/deep']);
  });

  it('lists the open folders again when the version grows, keeping them open', async () => {
    const { tr, calls, fs } = fakeFs({ 'src/a.ts': 'a' });
    const m = mount(<Harness tr={tr} version={1} />);
    fireEvent.click(await dir('src'));
    await file('src/a.ts');
    fs['src/b.ts'] = 'b';
    m.rerender(<Harness tr={tr} version={2} />);
    expect(await file('src/b.ts')).toBeTruthy();
    expect(calls.filter((c) => c.startsWith('ls'))).toEqual(['ls .', 'ls src', 'ls .', 'ls src']);
  });

  it('a finished agent command lists the folders again but draws no row again when the listing is the same', async () => {
    const { tr, calls, fs } = fakeFs(Object.fromEntries(Array.from({ length: 30 }, (_, i) => [`f${String(i).padStart(2, '0')}.txt`, 'x'])));
    const m = mount(<Harness tr={tr} version={1} />);
    await file('f29.txt');
    await waitFor(() => expect(drawn.fileRows).toBeGreaterThan(0));
    const before = drawn.fileRows;
    m.rerender(<Harness tr={tr} version={2} />);
    await waitFor(() => expect(calls.filter((c) => c === 'ls .')).toHaveLength(2));
    await act(async () => {});
    expect(drawn.fileRows - before).toBe(0);
    // A listing that did change shows it.
    fs['f30.txt'] = 'new';
    m.rerender(<Harness tr={tr} version={3} />);
    expect(await file('f30.txt')).toBeTruthy();
  });

  it('Refresh lists the open folders again, showing what another writer added', async () => {
    const { tr, fs } = fakeFs({ 'src/a.ts': 'a' });
    mount(<Harness tr={tr} />);
    fireEvent.click(await dir('src'));
    await file('src/a.ts');
    fs['src/new.ts'] = 'n';
    fs['top.txt'] = 't';
    fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    expect(await file('src/new.ts')).toBeTruthy();
    expect(await file('top.txt')).toBeTruthy();
  });

  it('draws only the rows near the view of a 40,000-entry folder, and the rows further down once scrolled there', async () => {
    const { tr } = fakeFs({ 'big/x': 'x' });
    const entries = Array.from({ length: 40_000 }, (_, i) => ({ name: `f${String(i).padStart(5, '0')}.txt`, type: 'file' }));
    tr.listDir = vi.fn(async (_id: string, path: string) => (path === 'big' ? { entries, truncated: false } : { entries: [{ name: 'big', type: 'dir' }], truncated: false }));
    mount(<Harness tr={tr} />);
    fireEvent.click(await dir('big'));
    await file('big/f00000.txt');
    const items = () => screen.getAllByRole('treeitem');
    expect(items().length).toBeLessThan(100);
    expect(items()[1].getAttribute('aria-setsize')).toBe('40001');
    const tree = screen.getByTestId('file-tree');
    expect((tree.firstElementChild as HTMLElement).style.height).toBe(`${40_001 * 28}px`);
    tree.scrollTop = 20_000 * 28;
    fireEvent.scroll(tree);
    expect(await file('big/f19999.txt')).toBeTruthy();
    expect(screen.queryByText('f00000.txt')).toBeNull();
    expect(items().length).toBeLessThan(100);
  });

  it('is one focus stop that the arrow keys move through, open and close', async () => {
    const { tr } = fakeFs({ 'src/a.ts': 'a', 'src/b.ts': 'b', 'top.txt': 't' });
    mount(<Harness tr={tr} />);
    await dir('src');
    const tree = screen.getByTestId('file-tree');
    // One stop: the tree takes the focus, its rows do not.
    expect(tree.tabIndex).toBe(0);
    for (const row of screen.getAllByRole('treeitem')) expect(row.hasAttribute('tabindex')).toBe(false);
    act(() => tree.focus());
    const active = () => document.getElementById(tree.getAttribute('aria-activedescendant') ?? '')?.getAttribute('data-path');
    const key = (k: string) => fireEvent.keyDown(tree, { key: k });
    expect(active()).toBe('src');
    key('ArrowRight'); // opens src
    await file('src/a.ts');
    expect((await dir('src')).getAttribute('aria-expanded')).toBe('true');
    key('ArrowRight'); // into it
    expect(active()).toBe('src/a.ts');
    key('ArrowDown');
    expect(active()).toBe('src/b.ts');
    key('Enter');
    await waitFor(() => expect(screen.getByTestId('selected').textContent).toBe('src/b.ts'));
    key('ArrowLeft'); // to its folder
    expect(active()).toBe('src');
    key('ArrowLeft'); // closes it
    await waitFor(() => expect(screen.queryByText('a.ts')).toBeNull());
    key('End');
    expect(active()).toBe('top.txt');
    key('Home');
    expect(active()).toBe('src');
  });

  it('falls back to the changed files when listing fails or is not offered', async () => {
    const changes = [
      { path: 'src/b.ts', change: { path: 'src/b.ts', diff: '--- a\n+++ b\n@@ -1 +1,2 @@\n-x\n+y\n+z\n' } },
      { path: 'src', change: { path: 'src', diff: '@@ -0,0 +1 @@\n+f\n' } },
      { path: '/README.md', change: { path: '/README.md', diff: '@@ -0,0 +1 @@\n+r\n' } },
    ];
    const { tr } = fakeFs({}, { failList: true });
    mount(<Harness tr={tr} changes={changes} />);
    await screen.findByTestId('files-fallback');
    expect(screen.getByText('Files changed in this conversation')).toBeTruthy();
    // Folders first, then files by name; a folder and a file of one name are two nodes.
    expect(screen.getAllByRole('treeitem').map((e) => e.textContent)).toEqual(['srcb.ts', 'b.ts', 'README.md', 'src']);
    fireEvent.click(screen.getAllByText('b.ts')[0]);
    const view = await screen.findByTestId('file-view');
    expect(view.textContent).toContain('+2');
    expect(view.textContent).toContain('-1');

    mount(<Harness tr={{}} changes={[]} />);
    expect(await screen.findByText('No files changed in this conversation yet')).toBeTruthy();
  });
});

describe('files tab: file view', () => {
  it.each([
    ['bin.dat', new Uint8Array([1, 2, 0, 3, 4, 5, 6, 7, 8, 9]), 'Binary file, no preview'],
    ['big.txt', new Uint8Array(2 * 1024 * 1024).fill(97), 'File is larger than 4 MB, open it in the terminal'],
    ['huge.txt', 'TOO_LARGE', 'File is larger than 4 MB, open it in the terminal'],
  ])('%s shows its state and no editor', async (name, content, text) => {
    const { tr } = fakeFs({ [name]: content });
    mount(<Harness tr={tr} start={name} />);
    expect(await screen.findByText(text)).toBeTruthy();
    expect(screen.queryByTestId('code-editor')).toBeNull();
  });

  it('shows a picture as a picture and UTF-16 text as read-only text', async () => {
    const png = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52]);
    const made: Blob[] = [];
    const create = vi.spyOn(URL, 'createObjectURL').mockImplementation((b) => (made.push(b as Blob), 'blob:picture'));
    const revoke = vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => {});
    // "hi\n" in UTF-16LE after its mark.
    const { tr } = fakeFs({ 'logo.png': png, 'notes.txt': new Uint8Array([0xff, 0xfe, 0x68, 0, 0x69, 0, 0x0a, 0]) });
    mount(<Harness tr={tr} start="logo.png" />);
    const img = within(await screen.findByTestId('file-image')).getByRole('img');
    expect(img.getAttribute('src')).toBe('blob:picture');
    expect(made[0].type).toBe('image/png');
    expect(screen.queryByText('Binary file, no preview')).toBeNull();

    fireEvent.click(await file('notes.txt'));
    expect((await screen.findByTestId('file-text')).textContent).toContain('hi');
    expect(screen.getByTestId('file-readonly').textContent).toBe('UTF-16 text: read-only, so its bytes stay as they are');
    expect(screen.queryByTestId('code-editor')).toBeNull();
    create.mockRestore();
    revoke.mockRestore();
  });

  it('edits and saves a text file, updating the cached file without reading again', async () => {
    const { tr, calls, fs } = fakeFs({ 'a.txt': 'one\ntwo\n' });
    mount(<Harness tr={tr} start="a.txt" />);
    const ed = (await screen.findByTestId('code-editor')) as HTMLTextAreaElement;
    expect(screen.getByTestId('file-lines').textContent).toBe('2 lines');
    fireEvent.change(ed, { target: { value: 'one\ntwo\nthree\n' } });
    expect(screen.getAllByTestId('unsaved-dot').length).toBe(2); // header and tree row
    expect(screen.getByTestId('file-lines').textContent).toBe('3 lines');
    fireEvent.keyDown(ed, { key: 's', ctrlKey: true });
    await waitFor(() => expect(screen.queryByTestId('unsaved-dot')).toBeNull());
    expect(fs['a.txt']).toBe('one\ntwo\nthree\n');
    // Read to open, read again to check the file is still the version edited; nothing after the write.
    expect(calls.filter((c) => c.startsWith('read') || c.startsWith('write'))).toEqual(['read a.txt', 'read a.txt', 'write a.txt']);
    expect((screen.getByTestId('code-editor') as HTMLTextAreaElement).value).toBe('one\ntwo\nthree\n');
  });

  it('editing back to the loaded text clears the unsaved mark; a failed save keeps the edits', async () => {
    const { tr } = fakeFs({ 'a.txt': 'abc' });
    mount(<Harness tr={tr} start="a.txt" />);
    const ed = (await screen.findByTestId('code-editor')) as HTMLTextAreaElement;
    fireEvent.change(ed, { target: { value: 'abcd' } });
    expect(screen.queryAllByTestId('unsaved-dot').length).toBeGreaterThan(0);
    fireEvent.change(ed, { target: { value: 'abc' } });
    expect(screen.queryAllByTestId('unsaved-dot')).toEqual([]);
    fireEvent.change(ed, { target: { value: 'FAIL' } });
    fireEvent.click(screen.getByTestId('file-save'));
    expect(await screen.findByText('Save failed')).toBeTruthy();
    expect(ed.value).toBe('FAIL');
    expect(screen.queryAllByTestId('unsaved-dot').length).toBeGreaterThan(0);
  });

  it('never writes back a file whose bytes are not UTF-8, and shows text read-only without writeFile', async () => {
    const { tr } = fakeFs({ 'latin1.txt': new Uint8Array([0x63, 0x61, 0x66, 0xe9, 0x0a]), 'plain.txt': 'hello\n' });
    mount(<Harness tr={tr} start="latin1.txt" />);
    expect(await screen.findByTestId('file-text')).toBeTruthy();
    expect(screen.queryByTestId('code-editor')).toBeNull();

    const ro = fakeFs({ 'plain.txt': 'hello\n' }, { writable: false });
    mount(<Harness tr={ro.tr} start="plain.txt" />);
    await waitFor(() => expect(screen.getAllByTestId('file-text').length).toBe(2));
  });
});

describe('files tab: unsaved-changes question and entries', () => {
  async function dirtyOn(path: string, tr: Record<string, unknown>, confirm: (m: string) => Promise<boolean>) {
    mount(<Harness tr={tr} start={path} confirm={confirm} />);
    const ed = await screen.findByTestId('code-editor');
    fireEvent.change(ed, { target: { value: 'edited' } });
  }

  it('asks before leaving an edited file; declining stays, accepting switches', async () => {
    const confirm = vi.fn(async () => false);
    const { tr } = fakeFs({ 'a.txt': 'a', 'b.txt': 'b' });
    await dirtyOn('a.txt', tr, confirm);
    fireEvent.click(await file('b.txt'));
    await waitFor(() => expect(confirm).toHaveBeenCalledWith('This file has unsaved changes. Discard them?'));
    expect(screen.getByTestId('selected').textContent).toBe('a.txt');
    confirm.mockResolvedValueOnce(true);
    fireEvent.click(await file('b.txt'));
    await waitFor(() => expect(screen.getByTestId('selected').textContent).toBe('b.txt'));
  });

  it('renaming a folder holding the edited file asks first; declining changes nothing', async () => {
    const confirm = vi.fn(async () => false);
    const { tr, calls } = fakeFs({ 'src/a.txt': 'a' }, { editable: true });
    await dirtyOn('src/a.txt', tr, confirm);
    fireEvent.keyDown(await dir('src'), { key: 'F2' });
    const field = screen.getByTestId('name-field');
    fireEvent.change(field, { target: { value: 'lib' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    await waitFor(() => expect(confirm).toHaveBeenCalled());
    expect(calls.some((c) => c.startsWith('move'))).toBe(false);
    expect(screen.getByTestId('selected').textContent).toBe('src/a.txt');
    expect((screen.getByTestId('code-editor') as HTMLTextAreaElement).value).toBe('edited');

    confirm.mockResolvedValueOnce(true);
    fireEvent.keyDown(await dir('src'), { key: 'F2' });
    const again = screen.getByTestId('name-field');
    fireEvent.change(again, { target: { value: 'lib' } });
    fireEvent.keyDown(again, { key: 'Enter' });
    await waitFor(() => expect(screen.getByTestId('selected').textContent).toBe('lib/a.txt'));
    expect(calls).toContain('move src lib');
  });

  it('creates a new entry under its bare name in the current folder, and shows failures above the tree', async () => {
    const { tr, calls } = fakeFs({ 'src/a.txt': 'a', taken: '' }, { editable: true });
    mount(<Harness tr={tr} />);
    fireEvent.click(await dir('src'));
    await file('src/a.txt');
    fireEvent.click(screen.getByRole('button', { name: 'New file' }));
    const field = await screen.findByTestId('name-field');
    fireEvent.change(field, { target: { value: ' /new.txt/ ' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    await waitFor(() => expect(screen.getByTestId('selected').textContent).toBe('src/new.txt'));
    expect(calls).toContain('create src/new.txt file');

    fireEvent.click(screen.getByText('Workspace'));
    fireEvent.click(screen.getByRole('button', { name: 'New folder' }));
    const f2 = await screen.findByTestId('name-field');
    fireEvent.change(f2, { target: { value: 'taken' } });
    fireEvent.keyDown(f2, { key: 'Enter' });
    expect((await screen.findByTestId('files-error')).textContent).toBe('A file or folder with that name already exists');
  });

  it.each([
    ['Escape in a rename', 'F2', 'Escape'],
    ['Enter in a rename', 'F2', 'Enter'],
    ['Escape in a new file', 'new', 'Escape'],
  ])('%s gives the focus back to the tree', async (_name, open, key) => {
    const { tr } = fakeFs({ 'src/a.txt': 'a' }, { editable: true });
    mount(<Harness tr={tr} />);
    const row = await dir('src');
    if (open === 'F2') fireEvent.keyDown(row, { key: 'F2' });
    else fireEvent.click(screen.getByRole('button', { name: 'New file' }));
    const field = await screen.findByTestId('name-field');
    await waitFor(() => expect(document.activeElement).toBe(field));
    fireEvent.keyDown(field, { key });
    await waitFor(() => expect(screen.queryByTestId('name-field')).toBeNull());
    expect(document.activeElement).toBe(screen.getByTestId('file-tree'));
  });

  it('deletes after the question and deselects the deleted file', async () => {
    const confirm = vi.fn(async () => true);
    const { tr, calls } = fakeFs({ 'a.txt': 'a' }, { editable: true });
    mount(<Harness tr={tr} start="a.txt" confirm={confirm} />);
    await screen.findByTestId('code-editor');
    await act(async () => {
      fireEvent.keyDown(await file('a.txt'), { key: 'Delete' });
    });
    expect(confirm).toHaveBeenCalledWith('Delete a.txt? This cannot be undone.');
    await waitFor(() => expect(screen.getByTestId('selected').textContent).toBe(''));
    expect(calls).toContain('delete a.txt');
  });
});

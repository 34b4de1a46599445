// The memory editor with the real code editor: an unchanged CRLF file
// cannot be saved, and an edit is saved with the file's CRLF line breaks.
import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { EditorView } from '@codemirror/view';
import { describe, expect, it, vi } from 'vitest';
import type { MemoryApi } from '../client-core/transport';
import { MemoryEditor, type MemoryEditorProps } from './MemoryEditor';

const rects = () => Object.assign([], { item: () => null }) as unknown as DOMRectList;
// eslint-disable-next-line @typescript-eslint/unbound-method -- installs stubs on the prototype; nothing is called unbound
Range.prototype.getClientRects ??= rects;
// eslint-disable-next-line @typescript-eslint/unbound-method -- as above
Range.prototype.getBoundingClientRect ??= () => new DOMRect();

describe('memory editor with the editor', () => {
  it('keeps Save disabled for an unchanged CRLF file and saves an edit with CRLF kept', async () => {
    const crlf = '# Notes\r\n\r\n- one\r\n- two\r\n';
    const write = vi.fn(async (_s: unknown, path: string, content: string) => ({ path, content, updated_by: 'user', updated_at: '2026-01-01T00:00:00Z' }));
    const memory = {
      write,
      list: vi.fn(async () => [{ path: 'notes.md', content: crlf, updated_by: 'user', updated_at: '2026-01-01T00:00:00Z' }]),
      history: vi.fn(async () => []),
    } as unknown as MemoryApi;
    render(
      <MemoryEditor memory={memory} scope={{ scope: 'user' }} name="notes.md" fresh={false} content={crlf} taken={['notes.md']} confirm={async () => true} onClose={() => {}} onRenamed={() => {}} />,
    );
    const el = await waitFor(() => {
      const e = document.querySelector('.cm-editor');
      expect(e).not.toBeNull();
      return e as HTMLElement;
    });
    const view = EditorView.findFromDOM(el)!;
    await new Promise((r) => setTimeout(r, 50));
    const save = screen.getByTestId('memory-save');
    expect(save).toBeDisabled();

    view.dispatch({ changes: { from: view.state.doc.length, insert: '- three\n' } });
    await waitFor(() => expect(save).toBeEnabled());
    fireEvent.click(save);
    await waitFor(() => expect(write).toHaveBeenCalledTimes(1));
    expect(write.mock.calls[0][2]).toBe('# Notes\r\n\r\n- one\r\n- two\r\n- three\r\n');
    await waitFor(() => expect(save).toHaveTextContent('Saved'));
    expect(save).toBeDisabled();
  });
});

/** A memory store of one scope that another writer (the agent, another tab) can change too. */
function store(notes: Record<string, string>) {
  const files = new Map(Object.entries(notes));
  const at = '2026-01-01T00:00:00Z';
  const writes: [string, string][] = [];
  const memory = {
    list: vi.fn(async () => [...files].map(([path, content]) => ({ path, content, updated_by: 'agent', updated_at: at }))),
    write: vi.fn(async (_s: unknown, path: string, content: string) => {
      writes.push([path, content]);
      files.set(path, content);
      return { path, content, updated_by: 'user', updated_at: at };
    }),
    history: vi.fn(async () => []),
  } as unknown as MemoryApi;
  return { memory, files, writes };
}

async function editor(props: Partial<MemoryEditorProps> & { memory: MemoryApi; content: string }) {
  const onClose = vi.fn();
  const el = (p: Partial<MemoryEditorProps>) => (
    <MemoryEditor scope={{ scope: 'user' }} name="notes.md" fresh={false} taken={['notes.md']} confirm={async () => true} onClose={onClose} onRenamed={() => {}} {...props} {...p} />
  );
  const r = render(el({}));
  const dom = await waitFor(() => {
    const e = document.querySelector('.cm-editor');
    expect(e).not.toBeNull();
    return e as HTMLElement;
  });
  const view = () => EditorView.findFromDOM(document.querySelector('.cm-editor') as HTMLElement)!;
  expect(dom).toBeTruthy();
  return { onClose, view, rerender: (p: Partial<MemoryEditorProps>) => r.rerender(el(p)) };
}
const typeAt = (v: EditorView, at: number, insert: string) => v.dispatch({ changes: { from: at, insert } });

describe('memory notes changed or deleted elsewhere', () => {
  it('Save does not write over a note changed elsewhere; compare shows both; keep mine overwrites', async () => {
    const s = store({ 'notes.md': '# Notes\n' });
    const e = await editor({ memory: s.memory, content: '# Notes\n' });
    typeAt(e.view(), 7, ' (mine)');
    s.files.set('notes.md', '# Notes\n- the agent\n');
    fireEvent.click(await screen.findByTestId('memory-save'));
    await waitFor(() => expect(screen.getByTestId('memory-conflict')).toHaveAttribute('data-kind', 'changed'));
    expect(s.writes).toEqual([]);
    fireEvent.click(screen.getByTestId('conflict-compare'));
    const cmp = await screen.findByTestId('memory-compare');
    await waitFor(() => expect(cmp.textContent).toContain('- the agent'));
    expect(cmp.textContent).toContain('# Notes (mine)');
    fireEvent.click(screen.getByTestId('conflict-keep'));
    await waitFor(() => expect(s.writes).toEqual([['notes.md', '# Notes (mine)\n']]));
    await waitFor(() => expect(screen.queryByTestId('memory-conflict')).toBeNull());
  });

  it('take theirs shows the note as stored now, and writes nothing', async () => {
    const s = store({ 'notes.md': 'a\n' });
    const e = await editor({ memory: s.memory, content: 'a\n' });
    typeAt(e.view(), 1, 'b');
    s.files.set('notes.md', 'theirs\n');
    fireEvent.click(await screen.findByTestId('memory-save'));
    fireEvent.click(await screen.findByTestId('conflict-take'));
    await waitFor(() => expect(e.view().state.doc.toString()).toBe('theirs\n'));
    expect(screen.getByTestId('memory-save')).toBeDisabled();
    expect(s.writes).toEqual([]);
  });

  it('a note deleted elsewhere is not re-created by Save', async () => {
    const s = store({ 'notes.md': 'a\n' });
    const e = await editor({ memory: s.memory, content: 'a\n' });
    typeAt(e.view(), 1, 'b');
    s.files.delete('notes.md');
    fireEvent.click(await screen.findByTestId('memory-save'));
    await waitFor(() => expect(screen.getByTestId('memory-conflict')).toHaveAttribute('data-kind', 'deleted'));
    expect(s.writes).toEqual([]);
    fireEvent.click(screen.getByTestId('conflict-keep'));
    await waitFor(() => expect(s.writes).toEqual([['notes.md', 'ab\n']]));
  });

  it('a note listed again with new content: shown at once while clean, asked about while edited', async () => {
    const s = store({ 'notes.md': 'v1\n' });
    const e = await editor({ memory: s.memory, content: 'v1\n' });
    e.rerender({ content: 'v2\n' });
    await waitFor(() => expect(e.view().state.doc.toString()).toBe('v2\n'));
    typeAt(e.view(), 0, 'mine ');
    e.rerender({ content: 'v3\n' });
    await waitFor(() => expect(screen.getByTestId('memory-conflict')).toHaveAttribute('data-kind', 'changed'));
    expect(e.view().state.doc.toString()).toBe('mine v2\n');
    expect(s.writes).toEqual([]);
  });
});

describe('a note too large to keep', () => {
  it('says a 40 KB note is too large, and sends nothing', async () => {
    const s = store({ 'notes.md': 'small\n' });
    const e = await editor({ memory: s.memory, content: 'small\n' });
    typeAt(e.view(), 0, 'x'.repeat(40 * 1024));
    fireEvent.click(await screen.findByTestId('memory-save'));
    expect((await screen.findByTestId('memory-save-error')).textContent).toBe('Too large to save: a note can hold at most 32 KB (this one is 41 KB).');
    expect(s.writes).toEqual([]);
  });
});

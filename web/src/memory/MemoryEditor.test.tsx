// The memory editor with the real code editor: an unchanged CRLF file
// cannot be saved, and an edit is saved with the file's CRLF line breaks.
import { configure, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { EditorView } from '@codemirror/view';
import { describe, expect, it, vi } from 'vitest';
import type { MemoryApi } from '../client-core/transport';
import { MemoryEditor } from './MemoryEditor';

configure({ asyncUtilTimeout: 15_000 });
vi.setConfig({ testTimeout: 60_000 });

const rects = () => Object.assign([], { item: () => null }) as unknown as DOMRectList;
// eslint-disable-next-line @typescript-eslint/unbound-method -- installs stubs on the prototype; nothing is called unbound
Range.prototype.getClientRects ??= rects;
// eslint-disable-next-line @typescript-eslint/unbound-method -- as above
Range.prototype.getBoundingClientRect ??= () => new DOMRect();

describe('memory editor with the editor', () => {
  it('keeps Save disabled for an unchanged CRLF file and saves an edit with CRLF kept', async () => {
    const crlf = '# Notes\r\n\r\n- one\r\n- two\r\n';
    const write = vi.fn(async (_s: unknown, path: string, content: string) => ({ path, content, updated_by: 'user', updated_at: '2026-01-01T00:00:00Z' }));
    const memory = { write, history: vi.fn(async () => []) } as unknown as MemoryApi;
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

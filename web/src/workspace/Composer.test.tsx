import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { TransportContext } from '../shared/context';
import type { Transport } from '../client-core/transport';
import { Composer, type ComposerProps } from './Composer';
import type { Mode } from './composer';

// Shaped like the HTTP transport: a class whose upload reaches the object
// through `this`, so a member taken off it and called bare fails as it
// would in the page.
class UploadServer {
  readonly uploaded: string[] = [];
  private next = 0;
  constructor(private readonly refused = new Set<string>()) {}
  upload(file: File): Promise<{ id: string }> {
    return this.request(file);
  }
  private async request(file: File): Promise<{ id: string }> {
    this.uploaded.push(file.name);
    await Promise.resolve();
    if (this.refused.has(file.name)) throw Object.assign(new Error('payload_too_large'), { code: 'payload_too_large' });
    return { id: `att-${this.next++}` };
  }
}

// A test's transport carries only the members the composer uses.
function setup(over: Partial<ComposerProps> = {}, transport: Partial<Transport> = {}) {
  const props: ComposerProps = {
    running: false,
    onSend: vi.fn(async () => true),
    onStop: vi.fn(),
    onError: vi.fn(),
    variant: 'thread',
    onMemory: vi.fn(),
    mode: 'build',
    onMode: vi.fn(),
    ...over,
  };
  const r = render(
    <TransportContext.Provider value={transport as Transport}>
      <Composer {...props} />
    </TransportContext.Provider>,
  );
  const box = screen.getByRole('textbox') as HTMLTextAreaElement;
  return { props, box, ...r };
}

// Generous bounds: the first render pays for loading the component tree.
describe('composer', { timeout: 30_000 }, () => {
  it.each([
    ['well under the limit', null, true, 'a'.repeat(100)],
    ['near the limit', '31,000 / 32,000', true, 'a'.repeat(31_000)],
    ['at the limit, spaces around it not counted', '32,000 / 32,000', true, `  ${'中'.repeat(32_000)}\n`],
    ['one character over', '32,001 / 32,000', false, 'a'.repeat(32_001)],
    ['over in characters outside the basic plane', '32,001 / 32,000', false, '😀'.repeat(32_001)],
  ])('a message %s: counter %s, Send enabled %s', async (_name, count, enabled, text) => {
    const { box, props } = setup();
    fireEvent.change(box, { target: { value: text } });
    const counter = screen.queryByTestId('char-count');
    expect(counter?.textContent ?? null).toBe(count);
    expect((screen.getByTestId('send') as HTMLButtonElement).disabled).toBe(!enabled);
    await act(async () => void fireEvent.keyDown(box, { key: 'Enter' }));
    expect(props.onSend).toHaveBeenCalledTimes(enabled ? 1 : 0);
    if (!enabled) expect(box.value).toBe(text);
  });

  it('keeps the typed message when the turn does not start', async () => {
    const { box, props } = setup({ onSend: vi.fn(async () => false) });
    fireEvent.change(box, { target: { value: '  fix the build  ' } });
    await act(async () => void fireEvent.keyDown(box, { key: 'Enter' }));
    expect(props.onSend).toHaveBeenCalledWith({ text: 'fix the build', images: [] });
    expect(box.value).toBe('  fix the build  ');
  });

  it('clears after a started turn and sends the mode unless it is build', async () => {
    const { box, props } = setup({ mode: 'plan' });
    fireEvent.change(box, { target: { value: 'plan it' } });
    await act(async () => void fireEvent.keyDown(box, { key: 'Enter' }));
    expect(props.onSend).toHaveBeenCalledWith({ text: 'plan it', images: [], mode: 'plan' });
    expect(box.value).toBe('');
  });

  it.each<[string, Record<string, unknown>, boolean]>([
    ['Enter sends', { key: 'Enter' }, true],
    ['Shift+Enter is a new line', { key: 'Enter', shiftKey: true }, false],
    ['Enter committing a composition does not send', { key: 'Enter', isComposing: true }, false],
    ['Enter with key code 229 does not send', { key: 'Enter', keyCode: 229 }, false],
  ])('%s', async (_n, ev, sends) => {
    const { box, props } = setup();
    fireEvent.change(box, { target: { value: 'hello' } });
    await act(async () => void fireEvent.keyDown(box, ev));
    expect((props.onSend as ReturnType<typeof vi.fn>).mock.calls.length).toBe(sends ? 1 : 0);
  });

  it.each<[Mode, Mode]>([
    ['build', 'plan'],
    ['plan', 'ask'],
    ['ask', 'build'],
  ])('Shift+Tab from %s goes to %s', (from, to) => {
    const { box, props } = setup({ mode: from });
    fireEvent.keyDown(box, { key: 'Tab', shiftKey: true });
    expect(props.onMode).toHaveBeenCalledWith(to);
  });

  it.each<[string, Record<string, unknown>]>([
    ['Ctrl+Shift+Tab', { ctrlKey: true }],
    ['Alt+Shift+Tab', { altKey: true }],
    ['Meta+Shift+Tab', { metaKey: true }],
    ['Shift+Tab while composing', { isComposing: true }],
  ])('%s leaves the mode and moves focus back as usual', (_n, ev) => {
    const onMode = vi.fn();
    const { box } = setup({ onMode });
    const e = new KeyboardEvent('keydown', { key: 'Tab', shiftKey: true, bubbles: true, cancelable: true, ...ev });
    box.dispatchEvent(e);
    expect(onMode).not.toHaveBeenCalled();
    expect(e.defaultPrevented).toBe(false);
  });

  it('plus menu: Up, Down, Home and End reach every item, wrapping', () => {
    const projects = [{ id: 'p1', name: 'Site' }];
    setup({ projects, onProject: vi.fn() }, { upload: vi.fn(async () => ({ id: 'a' })) });
    fireEvent.click(screen.getByTestId('plus'));
    const menu = screen.getByTestId('plus-menu');
    const focused = () => (document.activeElement as HTMLElement).textContent;
    const order = ['Upload images', 'Mode', 'Project', 'Skills', 'MCP servers', 'Memory & instructions'];
    expect(focused()).toBe(order[0]);
    const seen = [focused()];
    for (let i = 0; i < order.length; i++) {
      fireEvent.keyDown(document.activeElement!, { key: 'ArrowDown' });
      seen.push(focused());
    }
    expect(seen).toEqual([...order, order[0]]);
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowUp' });
    expect(focused()).toBe(order[5]);
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowUp' });
    expect(focused()).toBe(order[4]);
    fireEvent.keyDown(document.activeElement!, { key: 'Home' });
    expect(focused()).toBe(order[0]);
    fireEvent.keyDown(document.activeElement!, { key: 'End' });
    expect(focused()).toBe(order[5]);
    expect(menu.contains(document.activeElement)).toBe(true);
  });

  it('does not send blank text or while a turn runs; shows stop instead', () => {
    const { box, props, rerender } = setup();
    fireEvent.change(box, { target: { value: '   ' } });
    fireEvent.keyDown(box, { key: 'Enter' });
    expect(props.onSend).not.toHaveBeenCalled();
    rerender(
      <TransportContext.Provider value={{} as Transport}>
        <Composer {...props} running />
      </TransportContext.Provider>,
    );
    fireEvent.change(box, { target: { value: 'x' } });
    fireEvent.keyDown(box, { key: 'Enter' });
    expect(props.onSend).not.toHaveBeenCalled();
    fireEvent.click(screen.getByTestId('stop'));
    expect(props.onStop).toHaveBeenCalled();
  });

  it('uploads through the transport object, refuses unsupported, oversized and ninth images with their codes, then sends the ids', async () => {
    URL.createObjectURL = vi.fn(() => 'blob:x');
    URL.revokeObjectURL = vi.fn();
    const server = new UploadServer();
    const { props } = setup({}, server);
    const file = (name: string, type: string, size: number) => new File([new Uint8Array(size)], name, { type });
    const input = screen.getByTestId('file-input');
    const big = file('big.png', 'image/png', 1);
    Object.defineProperty(big, 'size', { value: 10 * 1024 * 1024 + 1 });
    const ok = Array.from({ length: 9 }, (_, i) => file(`${i}.png`, 'image/png', 10));
    await act(async () => void fireEvent.change(input, { target: { files: [file('a.bmp', 'image/bmp', 10), big, ...ok] } }));
    expect((props.onError as ReturnType<typeof vi.fn>).mock.calls.map((c) => c[0])).toEqual(['unsupported_file', 'file_too_large', 'too_many_images']);
    expect(server.uploaded).toEqual(['0.png', '1.png', '2.png', '3.png', '4.png', '5.png', '6.png', '7.png']);
    expect(screen.getAllByRole('img')).toHaveLength(8);
    await waitFor(() => expect(screen.queryByLabelText('Uploading...')).toBeNull());
    const send = screen.getByTestId('send');
    expect(send).toBeEnabled();
    await act(async () => void fireEvent.click(send));
    expect(props.onSend).toHaveBeenCalledWith({ text: '', images: ['att-0', 'att-1', 'att-2', 'att-3', 'att-4', 'att-5', 'att-6', 'att-7'] });
    expect(screen.queryAllByRole('img')).toHaveLength(0);
  });

  // The desktop transport has no upload: a dropped file is refused in words
  // (and not opened by the page), a drop of text is left to the box.
  it.each([
    ['an image', [new File([new Uint8Array(4)], 'dot.png', { type: 'image/png' })], ['attach_unavailable']],
    ['any file', [new File(['words'], 'notes.txt', { type: 'text/plain' })], ['attach_unavailable']],
    ['no file', [], []],
  ])('without uploads, dropping %s says that images cannot be attached', (_, files, codes) => {
    const { props } = setup();
    const drop = new Event('drop', { bubbles: true, cancelable: true });
    Object.defineProperty(drop, 'dataTransfer', { value: { files, types: files.length ? ['Files'] : ['text/plain'] } });
    fireEvent(screen.getByTestId('composer'), drop);
    expect((props.onError as ReturnType<typeof vi.fn>).mock.calls.map((c) => c[0])).toEqual(codes);
    expect(drop.defaultPrevented).toBe(files.length > 0);
    expect(screen.queryAllByRole('img')).toHaveLength(0);
  });

  it('a failed upload reports its code and drops only that image', async () => {
    URL.createObjectURL = vi.fn(() => 'blob:x');
    const revoke = vi.fn();
    URL.revokeObjectURL = revoke;
    const server = new UploadServer(new Set(['bad.png']));
    const { props } = setup({}, server);
    const files = ['good.png', 'bad.png'].map((n) => new File([new Uint8Array(4)], n, { type: 'image/png' }));
    await act(async () => void fireEvent.change(screen.getByTestId('file-input'), { target: { files } }));
    await waitFor(() => expect(screen.getAllByRole('img')).toHaveLength(1));
    expect(props.onError).toHaveBeenCalledWith('payload_too_large');
    expect(revoke).toHaveBeenCalledTimes(1);
    await waitFor(() => expect(screen.getByTestId('send')).toBeEnabled());
  });

  // Like the browser's: bytes that do not decode (a PNG signature and then
  // garbage) are refused with an error.
  it('refuses an image that does not decode before uploading it', async () => {
    URL.createObjectURL = vi.fn(() => 'blob:x');
    URL.revokeObjectURL = vi.fn();
    const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
    vi.stubGlobal('createImageBitmap', async (b: Blob) => {
      const bytes = new Uint8Array(await b.arrayBuffer());
      if (bytes.length < 16 || bytes[12] !== 0x49) throw new DOMException('The source image could not be decoded.', 'InvalidStateError');
      return { close() {} };
    });
    try {
      const server = new UploadServer();
      const { props } = setup({}, server);
      const ihdr = [0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52];
      const files = [
        new File([new Uint8Array([...PNG_SIGNATURE, ...ihdr])], 'fine.png', { type: 'image/png' }),
        new File([new Uint8Array([...PNG_SIGNATURE, 1, 2, 3, 4, 5, 6, 7, 8])], 'corrupt.png', { type: 'image/png' }),
      ];
      await act(async () => void fireEvent.change(screen.getByTestId('file-input'), { target: { files } }));
      await waitFor(() => expect(props.onError).toHaveBeenCalledWith('bad_image'));
      await waitFor(() => expect(screen.getAllByRole('img')).toHaveLength(1));
      expect(server.uploaded).toEqual(['fine.png']);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

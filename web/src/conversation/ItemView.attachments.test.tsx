import { render, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { TransportContext } from '../shared/context';
import type { Transport } from '../client-core/transport';
import { ItemView } from './ItemView';

// Shaped like the HTTP transport: a class whose members reach the object
// through `this`, so a member taken off it and called bare fails as it
// would in the page.
class AttachmentServer {
  readonly asked: string[] = [];
  constructor(private readonly files: Record<string, string>) {}
  loadAttachment(url: string): Promise<Blob> {
    return this.blob(url);
  }
  private blob(url: string): Promise<Blob> {
    this.asked.push(url);
    const body = this.files[url];
    return body === undefined ? Promise.reject(new Error('not_found')) : Promise.resolve(new Blob([body], { type: 'image/png' }));
  }
}

afterEach(() => vi.restoreAllMocks());

describe('user message images', { timeout: 30_000 }, () => {
  it('loads each thumbnail through the transport object and links it', async () => {
    let n = 0;
    vi.spyOn(URL, 'createObjectURL').mockImplementation(() => `blob:img${n++}`);
    const server = new AttachmentServer({ '/v1/attachments/a1': 'png-1', '/v1/attachments/a2': 'png-2' });
    const { container, getByTestId } = render(
      <TransportContext.Provider value={server as unknown as Transport}>
        <ItemView item={{ id: 'u1', type: 'user_message', status: 'completed', text: 'look', images: ['/v1/attachments/a1', '/v1/attachments/a2'] }} />
      </TransportContext.Provider>,
    );
    await waitFor(() => expect(container.querySelectorAll('img')).toHaveLength(2));
    expect(server.asked).toEqual(['/v1/attachments/a1', '/v1/attachments/a2']);
    const links = Array.from(container.querySelectorAll('a')).map((a) => [a.getAttribute('href'), a.getAttribute('target')]);
    expect(links).toEqual([
      ['blob:img0', '_blank'],
      ['blob:img1', '_blank'],
    ]);
    expect(getByTestId('user-message')).toHaveTextContent('look');
  });

  it('names each thumbnail link and releases its object address when it goes', async () => {
    let n = 0;
    vi.spyOn(URL, 'createObjectURL').mockImplementation(() => `blob:img${n++}`);
    const revoked = vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => {});
    const server = new AttachmentServer({ '/v1/attachments/b1': 'png-1', '/v1/attachments/b2': 'png-2' });
    const { container, unmount } = render(
      <TransportContext.Provider value={server as unknown as Transport}>
        <ItemView item={{ id: 'u3', type: 'user_message', status: 'completed', text: 'two', images: ['/v1/attachments/b1', '/v1/attachments/b2'] }} />
      </TransportContext.Provider>,
    );
    await waitFor(() => expect(container.querySelectorAll('img')).toHaveLength(2));
    expect(Array.from(container.querySelectorAll('a')).map((a) => a.getAttribute('aria-label'))).toEqual(['Image 1', 'Image 2']);
    const made = Array.from(container.querySelectorAll('img')).map((i) => i.getAttribute('src'));
    unmount();
    expect(revoked.mock.calls.map((c) => c[0]).sort()).toEqual(made.sort());
  });

  it('keeps the placeholder when an image cannot load, and the text still shows', async () => {
    const server = new AttachmentServer({});
    const { container, getByTestId } = render(
      <TransportContext.Provider value={server as unknown as Transport}>
        <ItemView item={{ id: 'u2', type: 'user_message', status: 'completed', text: 'gone', images: ['/v1/attachments/missing'] }} />
      </TransportContext.Provider>,
    );
    await waitFor(() => expect(server.asked).toEqual(['/v1/attachments/missing']));
    expect(container.querySelector('img')).toBeNull();
    expect(container.querySelector('.pm-skeleton')).not.toBeNull();
    expect(getByTestId('user-message')).toHaveTextContent('gone');
  });
});

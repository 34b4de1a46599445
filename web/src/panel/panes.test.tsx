// The preview pane while its page has not answered yet, and when nothing
// answers at its address (real sockets on loopback: one server that answers,
// one port where nothing listens).
import http from 'node:http';
import type { AddressInfo } from 'node:net';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { PreviewPane } from './panes';

let server: http.Server;
let answering = '';
let closed = 0;
let asked = 0;
beforeAll(async () => {
  server = http.createServer((_req, res) => {
    asked++;
    res.writeHead(200, { 'Content-Type': 'text/html' }).end('<p>dev server</p>');
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  answering = `http://127.0.0.1:${(server.address() as AddressInfo).port}/`;
  // A port that was just free: nothing listens there.
  const gone = http.createServer();
  await new Promise<void>((r) => gone.listen(0, '127.0.0.1', r));
  closed = (gone.address() as AddressInfo).port;
  await new Promise((r) => gone.close(r));
});
afterAll(() => new Promise((r) => server?.close(r)));

describe('preview pane', () => {
  it('says it is waiting for the address until the page has loaded, and again on reload', async () => {
    render(<PreviewPane url={answering} onNavigate={() => {}} />);
    expect(screen.getByTestId('preview-loading')).toHaveTextContent(`Waiting for ${answering} to answer…`);
    fireEvent.load(document.querySelector('iframe')!);
    expect(screen.queryByTestId('preview-loading')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    expect(screen.getByTestId('preview-loading')).toBeTruthy();
    fireEvent.load(document.querySelector('iframe')!);
    expect(screen.queryByTestId('preview-loading')).toBeNull();
    // The address answered when it was asked (the first ask was cut by the reload): nothing says otherwise.
    await waitFor(() => expect(asked).toBe(1));
    await act(async () => {});
    expect(screen.queryByTestId('preview-refused')).toBeNull();
  });

  it('says that nothing answers on a port where no server listens, even after the frame has loaded', async () => {
    const url = `http://127.0.0.1:${closed}/`;
    render(<PreviewPane url={url} onNavigate={() => {}} />);
    // The browser's own error page loads in the frame.
    fireEvent.load(document.querySelector('iframe')!);
    expect(await screen.findByTestId('preview-refused')).toHaveTextContent(`Nothing answers at ${url}: is a server running on port ${closed}?`);
  });
});

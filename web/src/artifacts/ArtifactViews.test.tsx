import { render, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { TransportContext } from '../shared/context';
import type { Transport } from '../client-core/transport';
import { ArtifactViewer } from './ArtifactViews';
import { descriptorOf } from './descriptor';
import { clearArtifactCache } from './load';
import { openInWindow } from './openWindow';

afterEach(() => {
  clearArtifactCache();
  delete window.pelmoraDesktop;
  vi.restoreAllMocks();
});

describe('artifact windows and frames', { timeout: 30_000 }, () => {
  it('in the desktop, an HTML artifact is framed from the shell scheme, still sandboxed', async () => {
    const invoke = vi.fn(async () => 'pelmora-artifact://a/1');
    window.pelmoraDesktop = { invoke, listen: () => () => {} };
    const readFile = vi.fn(async () => new Blob(['<p>x</p>']));
    const { container } = render(
      <TransportContext.Provider value={{ readFile } as unknown as Transport}>
        <ArtifactViewer threadId="th" item={{ id: 'a', type: 'artifact', status: 'completed', path: 'p.html' }} running={false} />
      </TransportContext.Provider>,
    );
    await waitFor(() => expect(container.querySelector('iframe')?.getAttribute('src')).toBe('pelmora-artifact://a/1'));
    expect(invoke).toHaveBeenCalledWith('desktop:artifact_url', { html: expect.stringMatching(/^<style data-pelmora>.*<\/style><p>x<\/p>$/) });
    const f = container.querySelector('iframe')!;
    expect(f.getAttribute('srcdoc')).toBeNull();
    expect(f.getAttribute('sandbox')).not.toContain('allow-same-origin');
  });

  it('opens html in a window as a sandboxed frame of the escaped text, svg as a data image, others by object address', async () => {
    const doc = document.implementation.createHTMLDocument('');
    const win = { document: doc, opener: {} as unknown };
    const open = vi.spyOn(window, 'open').mockReturnValue(win as unknown as Window);
    const html = descriptorOf({ id: 'a', type: 'artifact', path: 'a.html', title: 'A & "B"' })!;
    openInWindow(html, { blob: new Blob(['<b title="q">&</b>']), text: '<b title="q">&</b>' });
    expect(open).toHaveBeenLastCalledWith('', '_blank');
    expect(win.opener).toBeNull();
    expect(doc.title).toBe('A & "B"');
    const frame = doc.body.querySelector('iframe')!;
    expect(frame.getAttribute('sandbox')).not.toContain('allow-same-origin');
    expect(frame.getAttribute('srcdoc')).toBe('<b title="q">&</b>');

    const svgDoc = document.implementation.createHTMLDocument('');
    open.mockReturnValue({ document: svgDoc, opener: null } as unknown as Window);
    openInWindow(descriptorOf({ id: 's', type: 'artifact', path: 'logo.svg' })!, { blob: new Blob(['<svg onload="x()"/>']) });
    await waitFor(() => expect(svgDoc.querySelector('img')?.getAttribute('src')).toBe(`data:image/svg+xml;charset=utf-8,${encodeURIComponent('<svg onload="x()"/>')}`));

    vi.spyOn(URL, 'createObjectURL').mockReturnValue('blob:x');
    openInWindow(descriptorOf({ id: 'p', type: 'artifact', path: 'trap.html', kind: 'pdf' })!, { blob: new Blob(['%PDF'], { type: 'application/pdf' }) });
    expect(open).toHaveBeenLastCalledWith('blob:x', '_blank', 'noopener');

    // A refused window does nothing.
    open.mockReturnValue(null);
    expect(() => openInWindow(html, { blob: new Blob([]), text: '' })).not.toThrow();
  });
});

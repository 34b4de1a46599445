import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { TransportContext, WorkspaceActionsContext, type TransportLike, type WorkspaceActions } from '../app/context';
import { ArtifactViewer } from '../artifacts/ArtifactViews';
import { clearArtifactCache } from '../artifacts/load';
import type { Item, ThreadView } from '../client-core/records';
import { BenchPanel } from './BenchPanel';
import { useBenchTabs, type BenchTabs } from './benchTabs';
import { derivePanelData } from './panelData';

const view = (items: Item[], status: 'running' | 'completed' = 'completed'): ThreadView => ({
  thread: { id: 'th1' },
  turns: [{ turn: { id: 't1', status, created_at: '2026-01-01T10:00:00Z' }, items, lastSeq: 0 }],
});

function Harness({ v, onBench, target = 'local' }: { v: ThreadView; onBench?: (b: BenchTabs) => void; target?: 'local' | 'cloud' }) {
  const bench = useBenchTabs('th1');
  onBench?.(bench);
  const data = derivePanelData(v, [{ id: 'sub', agent_name: 'scout', running: true }], {});
  return <BenchPanel bench={bench} data={data} target={target} maximized={false} sceneKey={0} loading={false} onMaximize={() => {}} onAgent={() => {}} onStop={() => {}} />;
}

afterEach(() => clearArtifactCache());

describe('workspace panel', { timeout: 30_000 }, () => {
  it('shows the new-tab cards with their counts and opens a card in place of the new tab', async () => {
    let bench!: BenchTabs;
    const items: Item[] = [
      { id: 'c1', type: 'command', status: 'completed', command: 'ls', cwd: '/workspace', output: 'a\nb\n', exit_code: 2 },
      { id: 'f1', type: 'file_change', status: 'completed', changes: [{ path: 'app/page.tsx', diff: '@@ -1 +1 @@\n-a\n+b\n' }] },
    ];
    render(<Harness v={view(items)} onBench={(b) => (bench = b)} />);
    act(() => bench.newTab());
    expect(screen.getByTestId('card-terminal')).toHaveTextContent('1Terminal');
    expect(screen.getByTestId('card-changes')).toHaveTextContent('1Changes');
    expect(screen.getByTestId('card-agents')).toHaveTextContent('1Sub-agents');
    expect(screen.getByTestId('card-logs')).toHaveTextContent(/^Logs$/);
    fireEvent.click(screen.getByTestId('card-terminal'));
    expect(bench.tabs.map((t) => t.kind)).toEqual(['terminal']);
    const cmd = await screen.findByTestId('agent-command');
    expect(cmd).toHaveTextContent('/workspace $ ls');
    expect(cmd).toHaveTextContent('exit 2');
    // An address typed into a new tab opens the preview with a scheme.
    act(() => bench.newTab());
    const field = screen.getByPlaceholderText('Search files or enter a URL');
    fireEvent.change(field, { target: { value: 'localhost:5173/app' } });
    expect(screen.getByText('Open https://localhost:5173/app')).toBeInTheDocument();
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(bench.tabs.map((t) => [t.kind, t.url])).toEqual([
      ['terminal', undefined],
      ['preview', 'https://localhost:5173/app'],
    ]);
    expect(screen.getByRole('textbox', { name: 'Address' })).toHaveValue('localhost:5173/app');
    // The terminal stays mounted (hidden) while another tab shows.
    expect(screen.getByTestId('bench-terminal')).not.toBeVisible();
  });

  it('a preview tab without an address shows the activity while the agent works, the empty text otherwise', () => {
    let bench!: BenchTabs;
    const { rerender } = render(<Harness v={view([{ id: 'c', type: 'command', status: 'in_progress', command: 'npm i' }], 'running')} onBench={(b) => (bench = b)} />);
    act(() => bench.openTab('preview'));
    expect(screen.queryByText(/No preview yet/)).toBeNull();
    rerender(<Harness v={view([])} onBench={(b) => (bench = b)} />);
    expect(screen.getByText(/No preview yet/)).toBeInTheDocument();
  });
});

describe('artifact viewer', { timeout: 30_000 }, () => {
  const actions: WorkspaceActions = { threadId: 'th1', openAgent: vi.fn(), openPreview: vi.fn(), openChanges: vi.fn(), openArtifact: vi.fn(), openFile: vi.fn() };
  const page = '<!doctype html><html><head><title>t</title></head><body><script>parent.document.title="owned"</script></body></html>';
  function show(item: Item, bytes = page) {
    const readFile = vi.fn(async () => new Blob([bytes], { type: 'text/html' }));
    const created: Blob[] = [];
    vi.spyOn(URL, 'createObjectURL').mockImplementation((b) => (created.push(b as Blob), `blob:test/${created.length}`));
    vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => {});
    const r = render(
      <TransportContext.Provider value={{ readFile } as unknown as TransportLike}>
        <WorkspaceActionsContext.Provider value={actions}>
          <ArtifactViewer threadId="th1" item={item} running={false} />
        </WorkspaceActionsContext.Provider>
      </TransportContext.Provider>,
    );
    return { ...r, readFile, created };
  }

  it('runs HTML only in a sandboxed frame without same-origin access, with the scroll style', async () => {
    const { container, readFile } = show({ id: 'a1', type: 'artifact', status: 'completed', path: 'site/index.html' });
    const frame = await waitFor(() => {
      const f = container.querySelector('iframe');
      expect(f).not.toBeNull();
      return f!;
    });
    expect(readFile).toHaveBeenCalledWith('th1', 'site/index.html');
    expect(frame.getAttribute('sandbox')).toBe('allow-scripts allow-forms allow-popups allow-modals allow-downloads allow-pointer-lock');
    expect(frame.getAttribute('srcdoc')).toContain('<head><style data-pelmora>');
    expect(frame.getAttribute('src')).toBeNull();
  });

  it('a pdf item with an .html path is a PDF: its bytes are never typed or framed as HTML', async () => {
    const { container, created } = show({ id: 'a2', type: 'artifact', status: 'completed', kind: 'pdf', path: 'trap.html' });
    const frame = await waitFor(() => {
      const f = container.querySelector('iframe');
      expect(f?.getAttribute('src')).toBeTruthy();
      return f!;
    });
    expect(frame.getAttribute('srcdoc')).toBeNull();
    expect(created.map((b) => b.type)).toEqual(['application/pdf']);
    expect(screen.getByTestId('artifact-viewer')).toHaveTextContent('trap.html');
  });

  it('a placeholder still pending after the turn ended shows "Not created"; a failed read "Can\'t display"', async () => {
    const prep: Item = { id: 'p', type: 'artifact', status: 'completed', action: 'prepare', path: 'x.html' };
    const r = render(<ArtifactViewer threadId="th1" item={prep} live={prep} running={false} />);
    expect(screen.getByTestId('artifact-overlay')).toHaveTextContent('Not created');
    r.unmount();
    render(<ArtifactViewer threadId="th1" item={prep} live={prep} running />);
    expect(screen.getByTestId('artifact-overlay')).toHaveTextContent('Creating…');
    cleanupAll();
    const readFile = vi.fn(async () => Promise.reject(Object.assign(new Error('too_large'), { code: 'too_large' })));
    render(
      <TransportContext.Provider value={{ readFile } as unknown as TransportLike}>
        <ArtifactViewer threadId="th1" item={{ id: 'b', type: 'artifact', status: 'completed', path: 'big.png' }} running={false} />
      </TransportContext.Provider>,
    );
    await waitFor(() => expect(screen.getByTestId('artifact-overlay')).toHaveTextContent("Can't display"));
    expect(readFile).toHaveBeenCalledTimes(1);
  });
});

function cleanupAll() {
  document.body.innerHTML = '';
}

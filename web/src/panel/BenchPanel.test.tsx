import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { TransportContext, WorkspaceActionsContext, type WorkspaceActions } from '../shared/context';
import type { Transport } from '../client-core/transport';
import { ArtifactViewer } from '../artifacts/ArtifactViews';
import { clearArtifactCache } from '../artifacts/load';
import type { Item, ThreadView } from '../client-core/records';
import { BenchPanel } from './BenchPanel';
import { useBenchTabs, type BenchTabs } from './benchTabs';
import { derivePanelData } from './panelData';
import { Drafts, DraftsContext } from '../files';
import type { EditorText } from '../editor/CodeEditor';

const view = (items: Item[], status: 'running' | 'completed' = 'completed'): ThreadView => ({
  thread: { id: 'th1' },
  turns: [{ turn: { id: 't1', status, created_at: '2026-01-01T10:00:00Z' }, items, lastSeq: 0 }],
});

function Harness({ v, onBench, target = 'local', confirm }: { v: ThreadView; onBench?: (b: BenchTabs) => void; target?: 'local' | 'cloud'; confirm?: (m: string) => Promise<boolean> }) {
  const bench = useBenchTabs('th1');
  onBench?.(bench);
  const data = derivePanelData(v, [{ id: 'sub', agent_name: 'scout', running: true }], {});
  return <BenchPanel bench={bench} data={data} target={target} maximized={false} sceneKey={0} loading={false} onMaximize={() => {}} onAgent={() => {}} onStop={() => {}} confirm={confirm} />;
}

/** An unsaved edit as the editor reports it. */
const edit = (text: string): EditorText => ({ doc: { length: text.length }, same: false, lines: 1, text: () => text });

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

  it('the X closes the panel and says so; the preview frame is sandboxed without top navigation', () => {
    let bench!: BenchTabs;
    render(<Harness v={view([])} onBench={(b) => (bench = b)} />);
    act(() => bench.openTab('preview', { url: 'http://localhost:5173/' }));
    const x = screen.getByTestId('bench-close');
    expect(x).toHaveAccessibleName('Close panel');
    const frame = screen.getByTitle('Preview');
    expect(frame.getAttribute('sandbox')).toBe('allow-scripts allow-forms allow-popups allow-same-origin');
    // The app's own origin never gets same-origin access with scripts.
    act(() => bench.openTab('preview', { url: `${window.location.origin}/x` }));
    expect(screen.getByTitle('Preview').getAttribute('sandbox')).toBe('allow-scripts allow-forms allow-popups');
    fireEvent.click(x);
    expect(bench.open).toBe(false);
  });

  it('closing the files tab asks before dropping unsaved edits; hiding the panel keeps them', async () => {
    let bench!: BenchTabs;
    const drafts = new Drafts();
    drafts.set('th1', 'a.txt', { edit: edit('changed'), base: 'old', baseHash: '3:old', lineBreak: '\n' });
    let answer = false;
    const confirm = vi.fn(async () => answer);
    render(
      <DraftsContext.Provider value={drafts}>
        <Harness v={view([])} onBench={(b) => (bench = b)} confirm={confirm} />
      </DraftsContext.Provider>,
    );
    act(() => bench.openTab('logs'));
    act(() => bench.openTab('files', { path: 'a.txt' }));
    act(() => bench.hide());
    act(() => bench.toggle());
    expect(drafts.pathsOf('th1')).toEqual(['a.txt']);
    const closeFiles = () => screen.getAllByRole('button', { name: 'Close tab' })[1];
    fireEvent.click(closeFiles());
    await waitFor(() => expect(confirm).toHaveBeenCalledWith('This file has unsaved changes. Discard them?'));
    expect(bench.tabs.map((t) => t.kind)).toEqual(['logs', 'files']);
    expect(drafts.pathsOf('th1')).toEqual(['a.txt']);
    answer = true;
    fireEvent.click(closeFiles());
    await waitFor(() => expect(bench.tabs.map((t) => t.kind)).toEqual(['logs']));
    expect(drafts.pathsOf('th1')).toEqual([]);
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
      <TransportContext.Provider value={{ readFile } as unknown as Transport}>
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
      <TransportContext.Provider value={{ readFile } as unknown as Transport}>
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

// The workspace: the panel's default tab and tabs per thread; the sidebar before its first list.
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ThreadStore } from '../client-core/threadStore';
import type { Item, Thread, ThreadDetail } from '../client-core/records';
import type { Transport } from '../client-core/transport';
import { Workspace } from './Workspace';

const preview: Item = { id: 'pv', type: 'artifact', status: 'completed', kind: 'preview', url: 'https://demo.example/app', title: 'Demo' };
const threads: Thread[] = [
  { id: 'A', title: 'With preview' },
  { id: 'B', title: 'Plain' },
];
const details: Record<string, ThreadDetail> = {
  A: { thread: threads[0], turns: [{ turn: { id: 'tA', status: 'completed' }, items: [preview], last_seq: 1 }] },
  B: { thread: threads[1], turns: [{ turn: { id: 'tB', status: 'completed' }, items: [], last_seq: 0 }] },
};

function transport(): Transport {
  return {
    listThreads: async () => threads,
    startThread: async () => ({ id: 'new' }),
    listAgents: async () => [],
    moveThread: async () => {},
    listProjects: async () => [],
    createProject: async (name) => ({ id: 'p', name }),
    renameProject: async () => {},
    deleteProject: async () => {},
    readThread: async (id) => details[id],
    renameThread: async () => {},
    deleteThread: async () => {},
    startTurn: async () => ({ id: 't', status: 'running' }),
    interrupt: async () => {},
    listDir: async () => ({ entries: null }),
    readFile: async () => new Blob([]),
    writeFile: async () => ({}),
    memory: {} as Transport['memory'],
    subscribe: () => () => {},
  };
}

beforeEach(() => {
  vi.stubGlobal(
    'ResizeObserver',
    class {
      observe() {}
      unobserve() {}
      disconnect() {}
    },
  );
  vi.stubGlobal('matchMedia', (q: string) => ({ matches: /min-width/.test(q), media: q, addEventListener() {}, removeEventListener() {} }));
  window.history.replaceState(null, '', '/?t=A');
});
afterEach(() => {
  vi.unstubAllGlobals();
  window.history.replaceState(null, '', '/');
});

describe('workspace panel in the workspace', { timeout: 30_000 }, () => {
  it('toggles open on the default tab, keeps tabs per thread and gives a thread without tabs its default', async () => {
    const store = new ThreadStore(transport());
    render(<Workspace client={store} target="local" />);
    await screen.findByText('With preview', { selector: 'h1' });
    const toggle = screen.getByTestId('bench-toggle');
    expect(toggle).toHaveAttribute('aria-pressed', 'false');
    // With a preview in the thread, the default tab is the preview at its address.
    fireEvent.click(toggle);
    const address = await screen.findByRole('textbox', { name: 'Address' }, { timeout: 10_000 });
    expect(address).toHaveValue('demo.example/app');
    expect(toggle).toHaveAttribute('aria-pressed', 'true');

    // Another thread while the panel is open: its own default tab (the new-tab page).
    fireEvent.click(screen.getByText('Plain'));
    await screen.findByText('Plain', { selector: 'h1' });
    await screen.findByTestId('new-tab');
    expect(screen.getAllByRole('tab').map((t) => t.textContent)).toEqual(['New tab']);
    fireEvent.click(screen.getByTestId('card-logs'));
    expect(screen.getAllByRole('tab').map((t) => t.textContent)).toEqual(['Logs']);

    // Back: the first thread's tabs are as they were.
    fireEvent.click(screen.getByText('With preview'));
    await waitFor(() => expect(screen.getAllByRole('tab').map((t) => t.textContent)).toEqual(['Preview']));
    // The command bus toggles the panel too.
    act(() => void window.dispatchEvent(new CustomEvent('pm:command', { detail: 'toggleBench' })));
    expect(screen.getByTestId('bench-toggle')).toHaveAttribute('aria-pressed', 'false');
    store.dispose();
  });
});

describe('sidebar while the first list is on its way', { timeout: 30_000 }, () => {
  it('shows placeholders, not "No threads yet", until the list arrives; then the truth', async () => {
    window.history.replaceState(null, '', '/');
    let answer!: (l: Thread[]) => void;
    const store = new ThreadStore({ ...transport(), listThreads: () => new Promise<Thread[]>((r) => (answer = r)) });
    render(<Workspace client={store} target="local" />);
    await screen.findByTestId('threads-loading');
    expect(screen.queryByText('No threads yet')).toBeNull();
    await act(async () => answer([]));
    await screen.findByText('No threads yet');
    expect(screen.queryByTestId('threads-loading')).toBeNull();
  });
});

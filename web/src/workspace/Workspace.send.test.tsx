// Sending from the workspace: the message is never lost and never shown
// twice; and while the answer streams, only the conversation renders again.
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { forwardRef, type ComponentProps, type ComponentType } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ClientError } from '../client-core/clientError';
import type { Project, Thread, ThreadDetail, Turn, TurnInput } from '../client-core/records';
import { ThreadStore } from '../client-core/threadStore';
import type { EventHandler, MemoryApi, StreamEndHandler, Transport, Unsubscribe } from '../client-core/transport';
import { TransportContext } from '../shared/context';
import { Workspace } from './Workspace';

// Renders of an icon of each part that must not render again while an
// answer streams: the sidebar's collapse button, the header's panel button,
// the composer's stop button and the workspace panel's new-tab page (its
// artifacts card). Each wrapper renders the real icon.
const renders = vi.hoisted(() => new Map<string, number>());
vi.mock('lucide-react', async (importOriginal) => {
  const real = await importOriginal<typeof import('lucide-react')>();
  const counted = (name: string, Icon: ComponentType<ComponentProps<typeof real.Square>>) =>
    forwardRef<SVGSVGElement, ComponentProps<typeof real.Square>>(function Counted(props, ref) {
      renders.set(name, (renders.get(name) ?? 0) + 1);
      return <Icon ref={ref} {...props} />;
    });
  return {
    ...real,
    PanelLeftClose: counted('sidebar', real.PanelLeftClose),
    PanelRight: counted('header', real.PanelRight),
    Square: counted('composer', real.Square),
    LayoutGrid: counted('new-tab', real.LayoutGrid),
  };
});

/** A turn start the test settles by hand: a slow server. */
interface Held {
  input: TurnInput;
  settle(ok: boolean): void;
}

// Shaped like the real transports: a class whose members use `this`.
class SlowServer implements Transport {
  readonly held: Held[] = [];
  private readonly threads: Thread[] = [{ id: 'T1', title: 'Existing' }];
  memory = {} as MemoryApi;
  listThreads(): Promise<Thread[]> {
    return Promise.resolve(this.threads);
  }
  startThread(): Promise<Thread> {
    const t = { id: `T${this.threads.length + 1}` };
    this.threads.unshift(t);
    return Promise.resolve(t);
  }
  startTurn(_id: string, input: TurnInput): Promise<Turn> {
    return new Promise((ok, fail) => this.held.push({ input, settle: (started) => (started ? ok({ id: 'turn-1', status: 'running' }) : fail(new ClientError('thread_busy'))) }));
  }
  upload(): Promise<{ id: string }> {
    return Promise.resolve({ id: 'att-1' });
  }
  readThread(id: string): Promise<ThreadDetail> {
    return Promise.resolve({ thread: this.threads.find((t) => t.id === id) ?? { id }, turns: [] });
  }
  readonly ends = new Map<string, StreamEndHandler>();
  readonly handlers = new Map<string, EventHandler>();
  subscribe(turnId: string, _since: number, h: EventHandler, onEnd?: StreamEndHandler): Unsubscribe {
    this.handlers.set(turnId, h);
    if (onEnd) this.ends.set(turnId, onEnd);
    return () => {
      this.ends.delete(turnId);
      this.handlers.delete(turnId);
    };
  }
  listAgents = () => Promise.resolve([] as Thread[]);
  listProjects = () => Promise.resolve([] as Project[]);
  moveThread = () => Promise.resolve();
  createProject = (name: string) => Promise.resolve({ id: 'p', name });
  renameProject = () => Promise.resolve();
  deleteProject = () => Promise.resolve();
  renameThread = () => Promise.resolve();
  deleteThread = () => Promise.resolve();
  interrupt = () => Promise.resolve();
  listDir = () => Promise.resolve({ entries: null });
  readFile = () => Promise.resolve(new Blob([]));
  writeFile = () => Promise.resolve({});
}

beforeEach(() => {
  renders.clear();
  vi.stubGlobal(
    'ResizeObserver',
    class {
      observe() {}
      unobserve() {}
      disconnect() {}
    },
  );
  vi.stubGlobal('matchMedia', (q: string) => ({ matches: /min-width/.test(q), media: q, addEventListener() {}, removeEventListener() {} }));
});
afterEach(() => {
  vi.unstubAllGlobals();
  window.history.replaceState(null, '', '/');
});

const box = () => screen.getByRole('textbox', { name: 'Ask Pelmora to build, fix or explain anything' }) as HTMLTextAreaElement;

// The workspace at address over a server that holds each start until the test
// settles it, with text typed and sent; resolves once the start is held.
async function sendFrom(address: string, text: string) {
  window.history.replaceState(null, '', address);
  const server = new SlowServer();
  const store = new ThreadStore(server);
  render(<Workspace client={store} target="local" />);
  await screen.findByTestId('home');
  fireEvent.change(box(), { target: { value: text } });
  fireEvent.keyDown(box(), { key: 'Enter' });
  await waitFor(() => expect(server.held).toHaveLength(1));
  return { server, store };
}
/** How often the message text shows on the page (bubble or box). */
const shown = (text: string) => screen.queryAllByText(text).length + (box().value === text ? 1 : 0);

describe('sending from the workspace', { timeout: 30_000 }, () => {
  it.each([
    ['the home screen', '/'],
    ['an empty thread', '/?t=T1'],
  ])('from %s: the text moves to the pending bubble once and comes back when the start fails', async (_name, address) => {
    const { server, store } = await sendFrom(address, 'fix the build');
    // While the server is slow: in the bubble, not in the box.
    expect(screen.getByTestId('pending-turn')).toHaveTextContent('fix the build');
    expect(box().value).toBe('');
    expect(shown('fix the build')).toBe(1);
    await act(async () => server.held[0].settle(false));
    // The start failed: back on the home screen, the text is in the box again.
    await screen.findByTestId('home');
    expect(screen.queryByTestId('pending-turn')).toBeNull();
    expect(box().value).toBe('fix the build');
    expect(screen.getByTestId('error-banner')).toBeInTheDocument();
    store.dispose();
  });

  it('a started turn clears the box for good', async () => {
    const { server, store } = await sendFrom('/', 'add a test');
    await act(async () => server.held[0].settle(true));
    await waitFor(() => expect(new URLSearchParams(window.location.search).get('t')).toBe('T2'));
    expect(box().value).toBe('');
    expect(shown('add a test')).toBe(1);
    store.dispose();
  });

  it('a stream refused for good (401) ends the live state: no "Working" placeholder, Send instead of Stop', async () => {
    const { server, store } = await sendFrom('/?t=T1', 'run it');
    await act(async () => server.held[0].settle(true));
    await screen.findByTestId('stop');
    expect(screen.getByTestId('pending-turn')).toHaveTextContent('Working');
    // The stream is refused and the thread cannot be read either.
    server.readThread = () => Promise.reject(new ClientError('unauthorized'));
    await act(async () => server.ends.get('turn-1')!('unauthorized'));
    await waitFor(() => expect(screen.queryByTestId('pending-turn')).toBeNull());
    expect(screen.queryByTestId('stop')).toBeNull();
    expect(screen.getByTestId('send')).toBeInTheDocument();
    expect(screen.queryByText(/^Working/)).toBeNull();
    store.dispose();
  });

  // The home screen shows the pending bubble inside a view transition, whose
  // update runs a frame or more later; a start that fails first (a server
  // that is down) must still end with no pending turn.
  it.each([
    ['the failure comes first', true],
    ['the transition comes first', false],
  ])('a failed start from the home screen leaves no pending turn, whichever ends first: %s', async (_name, failFirst) => {
    window.history.replaceState(null, '', '/');
    const updates: Array<() => void> = [];
    vi.stubGlobal('matchMedia', (q: string) => ({ matches: /min-width/.test(q) && !/reduce/.test(q), media: q, addEventListener() {}, removeEventListener() {} }));
    const doc = document as unknown as { startViewTransition?: (cb: () => void) => unknown };
    doc.startViewTransition = (cb: () => void) => {
      updates.push(cb);
      return { finished: Promise.resolve(), ready: Promise.resolve(), updateCallbackDone: Promise.resolve() };
    };
    try {
      const server = new SlowServer();
      const store = new ThreadStore(server);
      render(<Workspace client={store} target="local" />);
      await screen.findByTestId('home');
      fireEvent.change(box(), { target: { value: 'fix the build' } });
      fireEvent.keyDown(box(), { key: 'Enter' });
      await waitFor(() => expect(server.held).toHaveLength(1));
      await waitFor(() => expect(updates).toHaveLength(1));
      if (failFirst) {
        await act(async () => server.held[0].settle(false));
        act(() => updates[0]());
      } else {
        act(() => updates[0]());
        expect(screen.getByTestId('pending-turn')).toHaveTextContent('fix the build');
        await act(async () => server.held[0].settle(false));
      }
      await waitFor(() => expect(box().value).toBe('fix the build'));
      expect(screen.queryByTestId('pending-turn')).toBeNull();
      expect(screen.queryByText(/^Working/)).toBeNull();
      store.dispose();
    } finally {
      delete doc.startViewTransition;
    }
  });

  it('an attachment error goes once the message is sent, and does not follow into the new thread', async () => {
    window.history.replaceState(null, '', '/');
    const server = new SlowServer();
    const store = new ThreadStore(server);
    render(
      <TransportContext.Provider value={server}>
        <Workspace client={store} target="local" />
      </TransportContext.Provider>,
    );
    await screen.findByTestId('home');
    // An image the composer refuses (its type).
    const input = screen.getByTestId('file-input');
    fireEvent.change(input, { target: { files: [new File(['x'], 'notes.txt', { type: 'text/plain' })] } });
    await screen.findByTestId('error-banner');
    fireEvent.change(box(), { target: { value: 'send it anyway' } });
    fireEvent.keyDown(box(), { key: 'Enter' });
    await waitFor(() => expect(server.held).toHaveLength(1));
    await act(async () => server.held[0].settle(true));
    await waitFor(() => expect(new URLSearchParams(window.location.search).get('t')).toBe('T2'));
    expect(screen.queryByTestId('error-banner')).toBeNull();
    store.dispose();
  });
});

it.each([
  ['the panel closed', false, ['composer', 'header', 'sidebar']],
  ['the panel open on its new-tab page', true, ['composer', 'header', 'new-tab', 'sidebar']],
])('while an answer streams, the parts around the conversation are not rendered again (%s)', { timeout: 30_000 }, async (_, panel, parts) => {
  const { server, store } = await sendFrom('/?t=T1', 'explain it');
  await act(async () => server.held[0].settle(true));
  await screen.findByTestId('stop');
  if (panel) {
    fireEvent.click(screen.getByTestId('bench-toggle'));
    await screen.findByTestId('new-tab');
  }
  const event = (seq: number, type: string, extra: object) => server.handlers.get('turn-1')!({ seq, turn_id: 'turn-1', type, ...extra });
  await act(async () => event(1, 'item.started', { item: { id: 'm', type: 'agent_message', status: 'in_progress' } }));
  await act(async () => event(2, 'item.delta', { item_id: 'm', delta: 'Step 0.' }));
  const text = () => store.getSnapshot().views.T1?.turns[0]?.items[0]?.text ?? '';
  await waitFor(() => expect(text()).toBe('Step 0.'));
  const before = new Map(renders);
  expect([...before.keys()].sort()).toEqual(parts);
  for (let i = 1; i <= 5; i++) {
    await act(async () => event(2 + i, 'item.delta', { item_id: 'm', delta: ` Step ${i}.` }));
    await waitFor(() => expect(text()).toContain(`Step ${i}.`));
  }
  expect(renders).toEqual(before);
  store.dispose();
});

import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { TransportContext } from '../shared/context';
import type { Transport } from '../client-core/transport';
import type { ThreadView } from '../client-core/records';
import { ChangesTab, type ChangesTabProps } from './ChangesTab';
import { setDiffPrefs } from './diffPrefs';
import type { GitDiffRecord } from '../client-core/records';

const view: ThreadView = {
  thread: { id: 'th' },
  turns: [
    {
      turn: { id: 't1', status: 'completed' },
      lastSeq: 2,
      items: [{ id: 'i1', type: 'file_change', status: 'completed', changes: [{ path: 'old.txt', kind: 'update', diff: '@@ -1 +1 @@\n-a\n+b\n' }] }],
    },
    {
      turn: { id: 't2', status: 'completed' },
      lastSeq: 2,
      items: [{ id: 'i2', type: 'file_change', status: 'completed', changes: [{ path: 'app/page.tsx', kind: 'update', diff: '@@ -1 +1,2 @@\n <h1/>\n+<p/>\n' }] }],
    },
  ],
};

const record = (over: Partial<GitDiffRecord> = {}): GitDiffRecord => ({
  repo: true,
  checkpoint: true,
  commits: [{ sha: '1111111aaaa', time: 1, subject: 'init' }],
  files: [
    { path: 'src/a.ts', status: 'modified', add: 1, del: 1, diff: '@@ -1 +1 @@\n-x\n+y\n' },
    { path: 'src/b.ts', status: 'added', add: 1, del: 0, diff: '@@ -0,0 +1 @@\n+z\n' },
  ],
  ...over,
});

// Requests are cached per files version across mounts: each mount here gets its own.
let version = 0;
function setup(transport: Record<string, unknown>, props: Partial<ChangesTabProps> = {}) {
  const all: ChangesTabProps = { threadId: 'th', view, fsVersion: ++version, onSource: vi.fn(), onOpenFile: vi.fn(), ...props };
  const r = render(
    <TransportContext.Provider value={transport as unknown as Transport}>
      <ChangesTab {...all} />
    </TransportContext.Provider>,
  );
  return { ...r, props: all };
}

const paths = () => screen.queryAllByTestId('changes-file').map((s) => s.getAttribute('data-path'));
const flush = () => act(async () => {});

afterEach(() => {
  vi.restoreAllMocks();
  setDiffPrefs({ layout: 'auto', wrap: false });
});

describe('changes tab', { timeout: 30_000 }, () => {
  it("falls back to the turn's own edits when git review of the turn fails", async () => {
    const gitDiff = vi.fn().mockRejectedValue(Object.assign(new Error('not_found'), { code: 'not_found' }));
    setup({ gitDiff });
    await flush();
    expect(gitDiff).toHaveBeenCalledWith('th', { mode: 'turn', ref: 't2' });
    expect(paths()).toEqual(['app/page.tsx']);
    expect(screen.queryByText("Couldn't load changes")).toBeNull();
    // Said, not silent: these are the agent's records, not git's.
    expect(screen.getByTestId('changes-unavailable')).toHaveTextContent("Git review was unavailable; showing the agent's own edit records.");
    expect(screen.getByTestId('changes-source').textContent).toBe('Last turn');
  });

  it("shows the failure where no own edit stands in, and every turn's edits without git review", async () => {
    setup({ gitDiff: vi.fn().mockRejectedValue(new Error('x')) }, { source: { mode: 'uncommitted' } });
    await flush();
    expect(screen.getByText("Couldn't load changes")).toBeInTheDocument();
    screenCleanup();
    setup({}, { source: { mode: 'turn', ref: 't1', to: 't2' } });
    expect(paths()).toEqual(['app/page.tsx', 'old.txt']);
    expect(screen.getByTestId('changes-source').textContent).toBe('Turn 1');
  });

  it("shows a turn without checkpoint from the agent's records with the note", async () => {
    setup({ gitDiff: vi.fn().mockResolvedValue(record({ checkpoint: false, files: [] })) }, { source: { mode: 'turn', ref: 't1' } });
    await flush();
    expect(screen.getByTestId('changes-legacy').textContent).toBe("This turn predates Git checkpoints; showing the agent's edit records.");
    expect(paths()).toEqual(['old.txt']);
  });

  it('collapsing every file flips the button to expand', async () => {
    setup({ gitDiff: vi.fn().mockResolvedValue(record()) }, { source: { mode: 'uncommitted' } });
    await flush();
    const button = screen.getByTestId('collapse-all');
    expect(button.getAttribute('aria-label')).toBe('Collapse all diffs');
    for (const s of screen.getAllByTestId('changes-file')) fireEvent.click(within(s).getAllByRole('button')[0]);
    expect(button.getAttribute('aria-label')).toBe('Expand all diffs');
    fireEvent.click(button);
    expect(screen.getAllByTestId('changes-file').every((s) => s.hasAttribute('data-open'))).toBe(true);
  });

  it('chooses split only when the width left beside the tree is at least 720 px', async () => {
    const width = vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get');
    for (const [w, tree, layout] of [
      [1000, true, 'split'],
      [900, true, 'unified'],
      [800, false, 'split'],
      [700, false, 'unified'],
    ] as const) {
      width.mockReturnValue(w);
      setup({ gitDiff: vi.fn().mockResolvedValue(record()) }, { source: { mode: 'uncommitted' } });
      await flush();
      expect([w, !!screen.queryByTestId('changes-tree'), screen.getAllByTestId('diff-view')[0].getAttribute('data-layout')]).toEqual([w, tree, layout]);
      screenCleanup();
    }
  });

  it('stages one file, commits with a message and reports nothing to commit', async () => {
    const gitDiff = vi.fn().mockResolvedValue(record());
    const gitStage = vi.fn().mockResolvedValue(undefined);
    const gitCommit = vi
      .fn()
      .mockResolvedValueOnce({ sha: 'abcdef123456' })
      .mockRejectedValueOnce(Object.assign(new Error('nothing_to_commit'), { code: 'nothing_to_commit' }));
    vi.spyOn(window, 'prompt').mockReturnValue('  Add b  ');
    setup({ gitDiff, gitStage, gitCommit }, { source: { mode: 'unstaged' } });
    await flush();
    const section = screen.getAllByTestId('changes-file')[1];
    await act(async () => fireEvent.click(within(section).getByTestId('stage-file')));
    expect(gitStage).toHaveBeenCalledWith('th', ['src/b.ts'], false);
    expect(gitDiff).toHaveBeenCalledTimes(2); // reloaded after the action
    const more = () => screen.getByRole('button', { name: 'More actions' });
    fireEvent.click(more());
    await act(async () => fireEvent.click(screen.getByRole('menuitem', { name: 'Commit all changes…' })));
    expect(gitCommit).toHaveBeenCalledWith('th', 'Add b', true);
    expect(screen.getByTestId('changes-status').textContent).toBe('Committed abcdef1');
    fireEvent.click(more());
    await act(async () => fireEvent.click(screen.getByRole('menuitem', { name: 'Commit staged changes…' })));
    expect(gitCommit).toHaveBeenLastCalledWith('th', 'Add b', false);
    expect(screen.getByTestId('changes-status').textContent).toBe('Nothing to commit');
  });

  it("offers unstage in the staged view and nothing for the agent's own records", async () => {
    setup({ gitDiff: vi.fn().mockResolvedValue(record()), gitStage: vi.fn() }, { source: { mode: 'staged' } });
    await flush();
    expect(screen.getAllByTestId('stage-file')[0].textContent).toBe('Unstage');
    screenCleanup();
    setup({ gitStage: vi.fn() }, { source: { mode: 'staged' } });
    expect(screen.queryByTestId('stage-file')).toBeNull();
  });

  it('shows binary and too-large files by their texts', async () => {
    const files = [
      { path: 'img.png', status: 'modified', add: 0, del: 0, binary: true, diff: '' },
      { path: 'big.json', status: 'modified', add: 0, del: 0, too_large: true, diff: '' },
    ];
    setup({ gitDiff: vi.fn().mockResolvedValue(record({ files })) }, { source: { mode: 'uncommitted' } });
    await flush();
    expect(screen.getByText('Binary file, diff not shown')).toBeInTheDocument();
    expect(screen.getByText('Change too large to display')).toBeInTheDocument();
  });

  it('opens the focused file (with or without /workspace/) once per focus counter', async () => {
    const gitDiff = vi.fn().mockResolvedValue(record());
    const { rerender, props } = setup({ gitDiff }, { source: { mode: 'uncommitted' } });
    await flush();
    const a = () => screen.getAllByTestId('changes-file')[0];
    fireEvent.click(within(a()).getAllByRole('button')[0]);
    expect(a().hasAttribute('data-open')).toBe(false);
    const again = (focus: { path: string; n: number }) =>
      rerender(
        <TransportContext.Provider value={{ gitDiff } as unknown as Transport}>
          <ChangesTab {...props} focus={focus} />
        </TransportContext.Provider>,
      );
    again({ path: '/workspace/src/a.ts', n: 1 });
    expect(a().hasAttribute('data-open')).toBe(true);
    fireEvent.click(within(a()).getAllByRole('button')[0]);
    again({ path: '/workspace/src/a.ts', n: 1 }); // the same counter: already handled
    expect(a().hasAttribute('data-open')).toBe(false);
    again({ path: 'src/a.ts', n: 2 });
    expect(a().hasAttribute('data-open')).toBe(true);
  });

  it('lists the sources: turns, the git modes, up to 8 commits and the base branch', async () => {
    const commits = Array.from({ length: 10 }, (_, i) => ({ sha: `${i}`.repeat(12), time: i, subject: i === 1 ? '' : `c${i}` }));
    const onSource = vi.fn();
    setup({ gitDiff: vi.fn().mockResolvedValue(record({ commits, base: 'main' })) }, { source: { mode: 'turn', ref: 't1' }, onSource });
    await flush();
    expect(screen.getByTestId('changes-source').textContent).toBe('Turn 1');
    fireEvent.click(screen.getByRole('button', { name: 'Choose changes' }));
    const menu = screen.getByRole('menu');
    const items = within(menu)
      .getAllByRole('menuitemcheckbox')
      .map((e) => `${e.textContent}${e.getAttribute('aria-checked') === 'true' ? '*' : ''}`);
    // A commit shows its subject (else its short sha), with the short sha as hint.
    const shas = commits.slice(0, 8).map((c) => (c.subject || c.sha.slice(0, 7)) + c.sha.slice(0, 7));
    expect(items).toEqual(['Last turn', '✓Turn 1*', 'Uncommitted', 'Unstaged', 'Staged', ...shas, 'Branch (vs main)']);
    fireEvent.click(within(menu).getByText('Branch (vs main)'));
    expect(onSource).toHaveBeenCalledWith({ mode: 'branch', ref: 'main' });
  });
});

function screenCleanup() {
  cleanup();
}

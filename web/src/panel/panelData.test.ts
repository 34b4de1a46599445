import { describe, expect, it } from 'vitest';
import type { Item, ThreadView, TurnStatus } from '../client-core/records';
import { derivePanelData, tabCounts } from './panelData';

let n = 0;
// Fixtures name any type and set any member, as a server's JSON may.
const item = (type: string, extra: Record<string, unknown> = {}): Item => ({ id: `i${++n}`, type, status: 'completed', ...extra }) as Item;
const art = (extra: Partial<Item>) => item('artifact', extra);
const fc = (...changes: { path: string; diff?: string }[]) => item('file_change', { changes });

function view(...turns: [TurnStatus, Item[]][]): ThreadView {
  return {
    thread: { id: 'th' },
    turns: turns.map(([status, items], i) => ({ turn: { id: `t${i + 1}`, status, created_at: `2026-01-0${i + 1}T00:00:00Z` }, items, lastSeq: 0 })),
  };
}

describe('panel data', () => {
  it('keeps per path the last change that has a diff, in order of first appearance', () => {
    const a1 = fc({ path: 'a', diff: '@@ a1' }, { path: 'b', diff: '' });
    const b1 = fc({ path: 'b', diff: '@@ b1' });
    const a2 = fc({ path: 'a', diff: '@@ a2' }, { path: 'c' });
    const d = derivePanelData(view(['completed', [a1, b1]], ['completed', [a2]]));
    expect(d.changes.map((c) => [c.path, c.change.diff, c.itemId, c.turnId])).toEqual([
      ['a', '@@ a2', a2.id, 't2'],
      ['b', '@@ b1', b1.id, 't1'],
    ]);
  });

  it('lists every command across turns and counts finished commands and changes as fsVersion', () => {
    const c1 = item('command', { command: 'ls' });
    const c2 = item('command', { command: 'make', status: 'in_progress' });
    const d = derivePanelData(
      view(['completed', [c1, fc({ path: 'x', diff: '+' }), item('agent_message', { text: 'ok' })]], ['running', [c2, item('file_change', { status: 'in_progress', changes: [] })]]),
    );
    expect(d.commands).toEqual([c1, c2]);
    expect(d.fsVersion).toBe(2);
    expect(d.since).toBe('2026-01-02T00:00:00Z');
    expect(d.activity).toEqual(expect.objectContaining({ key: 'editing' }));
  });

  it('folds artifacts: one per path, else per id, last winning, first place kept; placeholders and unfinished ones left out', () => {
    const r1 = art({ path: 'r.md', title: 'v1' });
    const link = art({ url: 'https://example.com', kind: 'web' });
    const prep = art({ path: 'p.html', action: 'prepare' });
    const pending = art({ path: 'q.html', status: 'in_progress' });
    const failed = art({ path: 'f.png', status: 'failed' });
    const pv1 = art({ kind: 'preview', url: 'http://localhost:3000' });
    const r2 = art({ path: 'r.md', title: 'v2' });
    const pv2 = art({ kind: 'preview', url: 'http://localhost:5173', status: 'in_progress' });
    const d = derivePanelData(view(['completed', [r1, link, prep, pending]], ['completed', [failed, pv1, r2, pv2]]));
    expect(d.artifacts.map((a) => a.id)).toEqual([r2.id, link.id, pv1.id, pv2.id]);
    expect(d.artifact).toBe(r2);
    expect(d.preview).toBe(pv2);
    expect(d.announced).toBe(r2);
    expect(Object.keys(d.live).sort()).toEqual(['f.png', 'p.html', 'q.html', 'r.md']);
    expect(d.live['r.md']).toBe(r2);
  });

  it('announces the last artifact with a path whatever its status, and live follows the newest item per path', () => {
    const done = art({ path: 'a.html' });
    const prep = art({ path: 'b.html', action: 'prepare', status: 'in_progress' });
    let d = derivePanelData(view(['running', [done, prep]]));
    expect(d.announced).toBe(prep);
    expect(d.artifact).toBe(done);
    expect(d.artifacts).toEqual([done]);
    const written = art({ path: 'b.html' });
    d = derivePanelData(view(['completed', [done, prep, written]]));
    expect(d.live['b.html']).toBe(written);
    expect(d.artifact).toBe(written);
    expect(d.artifacts).toEqual([done, written]);
    expect(d.since).toBeUndefined();
    expect(d.activity).toBeUndefined();
  });

  it('is empty without a view and counts for the new-tab cards', () => {
    const e = derivePanelData(undefined);
    expect([e.changes, e.commands, e.artifacts, e.fsVersion, e.announced]).toEqual([[], [], [], 0, undefined]);
    const d = derivePanelData(view(['completed', [item('command'), fc({ path: 'a', diff: '+' }, { path: 'b', diff: '+' }), art({ path: 'x.png' })]]), [{ id: 'sub1' }]);
    expect(tabCounts(d)).toEqual({ agents: 1, files: 2, changes: 2, terminal: 1, artifacts: 1 });
  });

  it('given the data derived before, keeps the lists that did not change and renews those that did', () => {
    const cmd = item('command', { command: 'ls' });
    const change = fc({ path: 'a', diff: '+' });
    const answer = item('agent_message', { text: 'Wor', status: 'in_progress' });
    const before = derivePanelData(view(['running', [cmd, change, answer]]));
    // The answer streams on: a new view, the same commands, changes and artifacts.
    const streamed = derivePanelData(view(['running', [cmd, change, { ...answer, text: 'Working' }]]), undefined, undefined, before);
    expect(streamed.changes).toBe(before.changes);
    expect(streamed.commands).toBe(before.commands);
    expect(streamed.artifacts).toBe(before.artifacts);
    expect(streamed.agents).toBe(before.agents);
    // A command's output grows: the commands are new, the changes are kept.
    const grown = derivePanelData(view(['running', [{ ...cmd, output: 'a.txt' } as Item, change, answer]]), undefined, undefined, streamed);
    expect(grown.commands).not.toBe(streamed.commands);
    expect(grown.commands[0]).toMatchObject({ output: 'a.txt' });
    expect(grown.changes).toBe(streamed.changes);
  });
});

import { describe, expect, it } from 'vitest';
import { activeTab, adopt, closeTab, ensure, hide, initialBench, newTab, openTab, toggle, updateTab, type BenchState } from './benchTabs';

const A = 'thread-a';
const B = 'thread-b';
const kinds = (s: BenchState, scope = A) => (s.scopes[scope]?.tabs ?? []).map((t) => `${t.id}:${t.kind}`);
const activeKind = (s: BenchState, scope = A) => (s.scopes[scope] ? activeTab(s.scopes[scope])?.kind : undefined);

describe('panel tabs', () => {
  it('numbers tabs from one counter shared by every scope', () => {
    let s = openTab(initialBench(), A, 'files');
    s = openTab(s, B, 'logs');
    s = openTab(s, A, 'terminal');
    expect(kinds(s)).toEqual(['tab-1:files', 'tab-3:terminal']);
    expect(kinds(s, B)).toEqual(['tab-2:logs']);
    // Closing never gives a number back.
    s = openTab(closeTab(s, B, 'tab-2'), B, 'env');
    expect(kinds(s, B)).toEqual(['tab-4:env']);
  });

  it('reuses a tab of the same kind, merging its parameters', () => {
    let s = openTab(initialBench(), A, 'agents', { agentId: 'x' });
    s = openTab(s, A, 'logs');
    s = openTab(s, A, 'agents', { agentId: 'x' });
    expect(kinds(s)).toEqual(['tab-1:agents', 'tab-2:logs']);
    expect(activeKind(s)).toBe('agents');
    s = openTab(s, A, 'changes', { source: { mode: 'turn', ref: 't1' } });
    s = openTab(s, A, 'changes', { focus: { path: 'a', n: 1 } });
    expect(s.scopes[A].tabs[2]).toMatchObject({ kind: 'changes', source: { mode: 'turn', ref: 't1' }, focus: { path: 'a', n: 1 } });
  });

  it('a tab opened over an active new-tab page takes its place, but only while the panel is open', () => {
    let s = newTab(initialBench(), A);
    s = openTab(s, A, 'preview', { url: 'https://x.dev' });
    expect(kinds(s)).toEqual(['tab-2:preview']);
    s = newTab(s, A);
    s = hide(s);
    s = openTab(s, A, 'files');
    expect(kinds(s)).toEqual(['tab-2:preview', 'tab-3:new', 'tab-4:files']);
    expect(s.open).toBe(true);
  });

  it('closing activates the tab now at that index, or the last; closing the last closes the panel', () => {
    let s = initialBench();
    for (const k of ['files', 'changes', 'logs'] as const) s = openTab(s, A, k);
    s = closeTab(s, A, 'tab-2');
    expect(activeKind(s)).toBe('logs');
    s = closeTab(s, A, 'tab-3');
    expect(activeKind(s)).toBe('files');
    s = closeTab(s, A, 'tab-1');
    expect(s.open).toBe(false);
    expect(s.scopes[A]).toBeUndefined();
    // Toggling again makes the default tab.
    s = toggle(s, A, 'preview', { url: 'https://a.b' });
    expect([s.open, kinds(s)]).toEqual([true, ['tab-4:preview']]);
    s = toggle(s, A);
    expect([s.open, kinds(s)]).toEqual([false, ['tab-4:preview']]);
    s = toggle(s, A);
    expect([s.open, kinds(s)]).toEqual([true, ['tab-4:preview']]);
  });

  it('keeps tabs per scope: ensure fills an empty scope only while open, adopt moves a draft to its thread', () => {
    let s = openTab(initialBench(), A, 'logs');
    expect(ensure(s, A, 'new')).toBe(s);
    s = ensure(s, B, 'new');
    expect(kinds(s, B)).toEqual(['tab-2:new']);
    expect(ensure(hide(s), 'draft:', 'new').scopes['draft:']).toBeUndefined();

    s = openTab(s, 'draft:p1', 'artifacts');
    s = adopt(s, 'draft:p1', 'thread-c');
    expect(kinds(s, 'thread-c')).toEqual(['tab-3:artifacts']);
    expect(s.scopes['draft:p1']).toBeUndefined();
    // Not over a scope that already has tabs.
    s = openTab(s, 'draft:p1', 'env');
    expect(adopt(s, 'draft:p1', A)).toBe(s);
    expect(updateTab(s, A, 'tab-1', { path: 'x' }).scopes[A].tabs[0].path).toBe('x');
  });
});

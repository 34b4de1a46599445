import { describe, expect, it } from 'vitest';
import type { ThreadView } from '../client-core/records';
import { canLoadLines, defaultSource, matchFocus, ownEntries, parseSource, shownChanges, sourceKey, sourceLabel, sourceOfTurn } from './sources';
import type { GitDiffRecord } from '../client-core/records';

const change = (path: string, diff: string, kind = 'update') => ({ path, kind, diff });
const fileChange = (id: string, ...changes: ReturnType<typeof change>[]) => ({ id, type: 'file_change' as const, status: 'completed' as const, changes });

const view: ThreadView = {
  thread: { id: 'th' },
  turns: [
    { turn: { id: 't1', status: 'completed' }, lastSeq: 3, items: [fileChange('i1', change('b.txt', '@@ -1 +1 @@\n-x\n+y\n'), change('a.txt', '@@ -0,0 +1,2 @@\n+1\n+2\n', 'add'))] },
    {
      turn: { id: 't2', status: 'completed' },
      lastSeq: 5,
      items: [fileChange('i2', change('b.txt', '@@ -1,2 +1,1 @@\n-y\n-z\n+w\n'), change('gone.txt', '@@ -1 +0,0 @@\n-q\n', 'delete'), change('nodiff.txt', ''))],
    },
    { turn: { id: 't3', status: 'completed' }, lastSeq: 1, items: [{ id: 'm', type: 'agent_message', text: 'hi' }] },
  ],
};

const git = (over: Partial<GitDiffRecord> = {}): GitDiffRecord => ({
  repo: true,
  checkpoint: true,
  commits: [{ sha: '0123456789abcdef', time: 1, subject: 'first commit' }],
  files: [{ path: 'src/z.ts', status: 'modified', add: 1, del: 0, diff: '@@ -1 +1,2 @@\n a\n+b\n' }],
  ...over,
});

describe("the conversation's own records", () => {
  it('keeps per path the last change with a diff, counts its lines and sorts by path', () => {
    expect(ownEntries(view)).toEqual([
      { path: 'a.txt', status: 'added', add: 2, del: 0, diff: '@@ -0,0 +1,2 @@\n+1\n+2\n' },
      { path: 'b.txt', status: 'modified', add: 1, del: 2, diff: '@@ -1,2 +1,1 @@\n-y\n-z\n+w\n' },
      { path: 'gone.txt', status: 'deleted', add: 0, del: 1, diff: '@@ -1 +0,0 @@\n-q\n' },
    ]);
    expect(ownEntries(view, 't1').map((f) => [f.path, f.add, f.del])).toEqual([
      ['a.txt', 2, 0],
      ['b.txt', 1, 1],
    ]);
  });

  it('marks a change the server kept only as its headers as too large', () => {
    const big: ThreadView = {
      thread: { id: 'x' },
      turns: [{ turn: { id: 't', status: 'completed' }, lastSeq: 1, items: [fileChange('i', change('big.bin', '--- a/big.bin\n+++ b/big.bin\n\\ diff too large to keep'))] }],
    };
    expect(ownEntries(big)).toEqual([{ path: 'big.bin', status: 'modified', add: 0, del: 0, diff: '--- a/big.bin\n+++ b/big.bin\n\\ diff too large to keep', too_large: true }]);
  });
});

describe('git review or own records', () => {
  const turn3 = { mode: 'turn' as const, ref: 't1' };
  it.each([
    ['no git review: own records of every turn', { git: false }, { mode: 'uncommitted' as const }, 'files own 3'],
    ['no git review: every turn, whatever the source turn', { git: false }, { mode: 'turn' as const, ref: 't3' }, 'files own 3'],
    ['git loading', { git: true }, turn3, 'loading'],
    ["git failed for a turn: that turn's own records", { git: true, error: new Error('not_found') }, turn3, 'files own 2 unavailable'],
    ['git failed for a turn without edits', { git: true, error: new Error('x') }, { mode: 'turn' as const, ref: 't3' }, 'error'],
    ['git failed for uncommitted', { git: true, error: new Error('x') }, { mode: 'uncommitted' as const }, 'error'],
    ["a turn without checkpoint: that turn's records and the note", { git: true, data: git({ checkpoint: false, files: [] }) }, turn3, 'files own 2 legacy'],
    ['earlier data stays over a later failure', { git: true, data: git(), error: new Error('x') }, turn3, 'files git 1'],
    ['not a repository', { git: true, data: git({ repo: false, files: [] }) }, { mode: 'staged' as const }, 'noRepo'],
    ['git data without files', { git: true, data: git({ files: [] }) }, { mode: 'staged' as const }, 'empty'],
    ['git data', { git: true, data: git() }, { mode: 'uncommitted' as const }, 'files git 1'],
  ])('%s', (_n, load, source, want) => {
    const s = shownChanges(view, source, load);
    const text = s.kind === 'files' ? `files ${s.own ? 'own' : 'git'} ${s.files.length}${s.legacy ? ' legacy' : ''}${s.unavailable ? ' unavailable' : ''}` : s.kind;
    expect(text).toBe(want);
  });
});

describe('sources', () => {
  const t = (k: string, v?: Record<string, string | number>) => (v ? `${k}${JSON.stringify(v)}` : k);
  it('defaults to the newest turn, keys and labels', () => {
    expect(defaultSource(view)).toEqual({ mode: 'turn', ref: 't3' });
    expect(defaultSource({ thread: { id: 'e' }, turns: [] })).toEqual({ mode: 'uncommitted' });
    expect(sourceKey({ mode: 'turn', ref: 't1', to: 't2' })).toBe('turn:t1:t2');
    expect(sourceKey({ mode: 'commit', ref: 'abc' })).toBe('commit:abc:');
    expect(sourceKey({ mode: 'staged' })).toBe('staged');
    for (const s of [{ mode: 'turn' as const, ref: 't1', to: 't2' }, { mode: 'commit' as const, ref: 'abc' }, { mode: 'staged' as const }]) {
      expect(parseSource(sourceKey(s))).toEqual(s);
    }
    expect(parseSource('bogus:x')).toBeUndefined();
    expect(sourceOfTurn(view, 't1')).toEqual({ mode: 'turn', ref: 't1', to: 't2' });
    expect(sourceOfTurn(view, 't3')).toEqual({ mode: 'turn', ref: 't3' });
    expect(sourceLabel({ mode: 'turn', ref: 't3' }, view, undefined, t)).toBe('agent.diff.source.turn');
    expect(sourceLabel({ mode: 'turn', ref: 'nope' }, view, undefined, t)).toBe('agent.diff.source.turn');
    expect(sourceLabel({ mode: 'turn', ref: 't2' }, view, undefined, t)).toBe('agent.diff.source.turnN{"n":2}');
    expect(sourceLabel({ mode: 'commit', ref: '0123456789abcdef' }, view, git(), t)).toBe('first commit');
    expect(sourceLabel({ mode: 'commit', ref: 'fedcba9876' }, view, git(), t)).toBe('fedcba9');
    expect(sourceLabel({ mode: 'branch', ref: 'main' }, view, undefined, t)).toBe('agent.diff.source.branchOf{"base":"main"}');
    expect(sourceLabel({ mode: 'unstaged' }, view, undefined, t)).toBe('agent.diff.source.unstaged');
  });

  it('loads context lines only from git data of the working tree', () => {
    const f = { path: 'a', status: 'modified' as const, add: 1, del: 0, diff: '' };
    expect(canLoadLines({ mode: 'uncommitted' }, f, false, true)).toBe(true);
    expect(canLoadLines({ mode: 'turn', ref: 't' }, f, false, true)).toBe(true);
    expect(canLoadLines({ mode: 'turn', ref: 't', to: 'u' }, f, false, true)).toBe(false);
    expect(canLoadLines({ mode: 'staged' }, f, false, true)).toBe(false);
    expect(canLoadLines({ mode: 'uncommitted' }, f, true, true)).toBe(false);
    expect(canLoadLines({ mode: 'uncommitted' }, { ...f, status: 'deleted' }, false, true)).toBe(false);
    expect(canLoadLines({ mode: 'branch', ref: 'main' }, f, false, false)).toBe(false);
  });

  it('finds the focused file with or without /workspace/', () => {
    const files = [{ path: 'src/a.ts' }, { path: 'b' }];
    expect(matchFocus(files, '/workspace/src/a.ts')).toBe('src/a.ts');
    expect(matchFocus(files, 'b')).toBe('b');
    expect(matchFocus(files, 'c')).toBeUndefined();
  });
});

import { buildTree, filterFiles } from './changeTree';

describe('changed-files tree', () => {
  it('merges single-folder chains, keeps a folder and a file of one name apart, folders first', () => {
    const files = ['src/lib/deep/x.ts', 'src/a.ts', 'README.md', 'docs', 'docs/guide.md', 'src/lib/deep/y.ts'].map((path) => ({ path }));
    const show = (nodes: ReturnType<typeof buildTree<{ path: string }>>): unknown[] => nodes.map((n) => (n.file ? n.name : { [n.name]: show(n.children) }));
    expect(show(buildTree(files))).toEqual([{ docs: ['guide.md'] }, { src: [{ 'lib/deep': ['x.ts', 'y.ts'] }, 'a.ts'] }, 'docs', 'README.md']);
    expect(buildTree(files)[1].children[0].path).toBe('src/lib/deep');
    expect(filterFiles(files, 'LIB').map((f) => f.path)).toEqual(['src/lib/deep/x.ts', 'src/lib/deep/y.ts']);
  });
});

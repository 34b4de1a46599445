import { act, renderHook, waitFor } from '@testing-library/react';
import type { ReactNode } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { RequestProvider } from '../lib/requests';
import type { ChangeSource } from './sources';
import type { GitDiffRecord } from '../client-core/records';
import { useGitDiff, type GitDiffFn } from './useGitDiff';

const record = (ref: string): GitDiffRecord => ({ repo: true, files: [], base: ref }) as unknown as GitDiffRecord;

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

describe('git diff requests', () => {
  it('keep a bounded number of answers: the least recently used one is asked again', async () => {
    const gitDiff = vi.fn<GitDiffFn>(async (_id, q) => record(q.ref ?? ''));
    const wrapper = ({ children }: { children: ReactNode }) => <RequestProvider limit={2}>{children}</RequestProvider>;
    const { result, rerender } = renderHook(({ source }: { source: ChangeSource }) => useGitDiff(gitDiff, 'th', source, 0), {
      wrapper,
      initialProps: { source: { mode: 'commit', ref: 'a' } },
    });
    for (const ref of ['a', 'b', 'a', 'c', 'a']) {
      rerender({ source: { mode: 'commit', ref } });
      await waitFor(() => expect(result.current.data?.base).toBe(ref));
    }
    // a and b, a again from the cache, c evicts b, a still kept.
    expect(gitDiff.mock.calls.map((c) => c[1].ref)).toEqual(['a', 'b', 'c']);
    rerender({ source: { mode: 'commit', ref: 'b' } });
    await waitFor(() => expect(result.current.data?.base).toBe('b'));
    expect(gitDiff.mock.calls.map((c) => c[1].ref)).toEqual(['a', 'b', 'c', 'b']);
  });

  it("show the latest source's answer when an earlier one comes back later", async () => {
    const slow = deferred<GitDiffRecord>();
    const gitDiff = vi.fn<GitDiffFn>((_id, q) => (q.ref === 'old' ? slow.promise : Promise.resolve(record('new'))));
    const wrapper = ({ children }: { children: ReactNode }) => <RequestProvider>{children}</RequestProvider>;
    const { result, rerender } = renderHook(({ source }: { source: ChangeSource }) => useGitDiff(gitDiff, 'th', source, 0), {
      wrapper,
      initialProps: { source: { mode: 'commit', ref: 'old' } },
    });
    rerender({ source: { mode: 'commit', ref: 'new' } });
    await waitFor(() => expect(result.current.data?.base).toBe('new'));
    await act(async () => slow.resolve(record('old')));
    expect(result.current.data?.base).toBe('new');
    expect(result.current.loading).toBe(false);
  });
});

import { act, renderHook, waitFor } from '@testing-library/react';
import type { ReactNode } from 'react';
import { describe, expect, it } from 'vitest';
import { BoundedCache, RequestProvider, settle, useShownRequest } from './requests';

describe('bounded request cache', () => {
  it('drops the least recently used entry past its limit; a read counts as a use', () => {
    const c = new BoundedCache<number>(2);
    c.set('a', { data: 1 });
    c.set('b', { data: 2 });
    expect(c.get('a')?.data).toBe(1);
    c.set('c', { data: 3 });
    expect([...c.keys()]).toEqual(['a', 'c']);
    c.set('a', { data: 4 });
    c.set('d', { data: 5 });
    expect([...c.keys()]).toEqual(['a', 'd']);
    expect(c.size).toBe(2);
  });

  it('settles a failure as data, with a stand-in for an empty rejection', async () => {
    expect(await settle(async () => 7)).toEqual({ data: 7 });
    const boom = new Error('boom');
    expect(await settle(() => Promise.reject(boom))).toEqual({ error: boom });
    expect((await settle(() => Promise.reject(undefined))).error).toBeInstanceOf(Error);
  });
});

describe('requests asked each time they are shown', () => {
  /** A server whose answers are released by hand, in any order. */
  function server() {
    const pending: { key: string; answer: (v: string) => void; fail: (e: Error) => void }[] = [];
    const ask = (key: string) => () => new Promise<string>((answer, fail) => pending.push({ key, answer, fail }));
    return { pending, ask };
  }
  const wrapper = ({ children }: { children: ReactNode }) => <RequestProvider>{children}</RequestProvider>;

  it('ask again when shown, keep the last answer meanwhile, and show only the latest answer of the current key', async () => {
    const s = server();
    const { result, rerender, unmount } = renderHook(({ k }: { k: string | null }) => useShownRequest(k ? ['t', k] : null, s.ask(k ?? '')), { wrapper, initialProps: { k: 'a' as string | null } });
    expect(result.current).toMatchObject({ data: undefined, settled: false });
    await act(async () => s.pending[0].answer('a1'));
    expect(result.current).toMatchObject({ data: 'a1', settled: true });

    // Another key: nothing shown until its answer; the late answer of a
    // request for a key left behind is not shown.
    rerender({ k: 'b' });
    expect(result.current.data).toBeUndefined();
    await waitFor(() => expect(s.pending).toHaveLength(2));
    rerender({ k: 'a' });
    expect(result.current.data).toBe('a1'); // the last answer while a is asked again
    await waitFor(() => expect(s.pending.map((p) => p.key)).toEqual(['a', 'b', 'a']));
    await act(async () => s.pending[1].answer('b1'));
    expect(result.current.data).toBe('a1');
    await act(async () => s.pending[2].answer('a2'));
    expect(result.current.data).toBe('a2');

    // A reload forgets the answer; of two reloads only the later one counts.
    act(() => result.current.reload());
    expect(result.current).toMatchObject({ data: undefined, settled: false });
    act(() => result.current.reload());
    await act(async () => s.pending[4].answer('a4'));
    await act(async () => s.pending[3].answer('a3'));
    expect(result.current.data).toBe('a4');

    // A failure is kept like an answer; `update` sets data without asking.
    act(() => result.current.reload());
    await act(async () => s.pending[5].fail(new Error('down')));
    expect(result.current).toMatchObject({ data: undefined, settled: true, error: new Error('down') });
    act(() => result.current.update((d) => `${d ?? 'none'}+`));
    expect(result.current).toMatchObject({ data: 'none+', error: undefined });
    rerender({ k: null });
    expect(result.current.settled).toBe(false);
    expect(s.pending).toHaveLength(6);
    unmount();
  });

  it('share one answer between the views that show it at once', async () => {
    const s = server();
    const { result } = renderHook(() => [useShownRequest(['me'], s.ask('me')), useShownRequest(['me'], s.ask('me'))] as const, { wrapper });
    await waitFor(() => expect(s.pending).toHaveLength(1));
    await act(async () => s.pending[0].answer('ann'));
    act(() => result.current[0].update(() => 'bob'));
    expect(result.current.map((r) => r.data)).toEqual(['bob', 'bob']);
  });
});

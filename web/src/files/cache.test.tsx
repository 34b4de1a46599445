import { act, renderHook, waitFor } from '@testing-library/react';
import type { ReactNode } from 'react';
import { describe, expect, it } from 'vitest';
import { RequestProvider } from '../lib/requests';
import { useRequest, useRequestCache, type Key } from './cache';

describe('files requests', () => {
  it('keep a bounded number of entries, keep failures until reloaded, and reload only what is shown', async () => {
    const asked: string[] = [];
    let fail = true;
    const fetcher = (name: string) => async () => {
      asked.push(name);
      if (name === 'bad' && fail) throw new Error('boom');
      return name;
    };
    const wrapper = ({ children }: { children: ReactNode }) => <RequestProvider limit={2}>{children}</RequestProvider>;
    const { result, rerender } = renderHook(({ name }: { name: string }) => ({ req: useRequest<string>(['ls', 't1', name] as Key, fetcher(name)), cache: useRequestCache() }), {
      wrapper,
      initialProps: { name: 'a' },
    });
    for (const name of ['a', 'b', 'c', 'a']) {
      rerender({ name });
      await waitFor(() => expect(result.current.req.data).toBe(name));
    }
    // Three entries do not fit in two: a was dropped and is asked again.
    expect(asked).toEqual(['a', 'b', 'c', 'a']);

    rerender({ name: 'bad' });
    await waitFor(() => expect(result.current.req.error).toBeInstanceOf(Error));
    rerender({ name: 'a' });
    await waitFor(() => expect(result.current.req.data).toBe('a'));
    rerender({ name: 'bad' });
    await waitFor(() => expect(result.current.req.error).toBeInstanceOf(Error));
    expect(asked.filter((n) => n === 'bad')).toEqual(['bad']);

    // A reload asks again for the shown entry; the one not shown waits for its next use.
    fail = false;
    asked.length = 0;
    act(() => result.current.cache.reloadWhere((k) => k[0] === 'ls'));
    await waitFor(() => expect(result.current.req.data).toBe('bad'));
    expect(asked).toEqual(['bad']);
    rerender({ name: 'a' });
    await waitFor(() => expect(result.current.req.data).toBe('a'));
    expect(asked).toEqual(['bad', 'a']);
  });
});

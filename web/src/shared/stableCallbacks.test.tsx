import { renderHook } from '@testing-library/react';
import { expect, it } from 'vitest';
import { useStableCallbacks } from './stableCallbacks';

it('keeps each callback one function that calls the latest given, and an absent one absent until given', () => {
  const calls: string[] = [];
  const { result, rerender } = renderHook(
    (p: { tag: string; withMove: boolean }) => useStableCallbacks({ onPick: (id: string) => calls.push(`${p.tag}:${id}`), onMove: p.withMove ? () => calls.push(`${p.tag}:move`) : undefined }),
    { initialProps: { tag: 'a', withMove: false } },
  );
  const first = result.current;
  expect(first.onMove).toBeUndefined();
  rerender({ tag: 'b', withMove: false });
  expect(result.current).toBe(first);
  result.current.onPick('x');
  rerender({ tag: 'c', withMove: true });
  expect(result.current).not.toBe(first);
  result.current.onMove?.();
  result.current.onPick('y');
  expect(calls).toEqual(['b:x', 'c:move', 'c:y']);
});

import { act, renderHook } from '@testing-library/react';
import { afterEach, expect, it, vi } from 'vitest';
import { useProgressiveCount } from './ThreadView';

afterEach(() => vi.unstubAllGlobals());

// A 2,000-turn thread fills in chunks, one per frame, not one turn per task.
it('fills a long thread in chunks of turns, one chunk per frame', () => {
  const frames: Array<() => void> = [];
  vi.stubGlobal('requestAnimationFrame', (fn: () => void) => frames.push(fn));
  vi.stubGlobal('cancelAnimationFrame', () => {});
  const { result } = renderHook(() => useProgressiveCount(2000));
  expect(result.current).toBe(4);
  let ran = 0;
  while (result.current < 2000 && ran < 200) {
    const due = frames.splice(0);
    if (!due.length) break;
    act(() => due.forEach((f) => f()));
    ran++;
  }
  expect(result.current).toBe(2000);
  expect(ran).toBeLessThan(100);
});

import { act, renderHook } from '@testing-library/react';
import { afterEach, expect, it, vi } from 'vitest';
import { useProgressiveCount } from './ThreadView';

afterEach(() => vi.unstubAllGlobals());

// A 2,000-turn thread fills in chunks, one per frame, not one turn per task;
// so does one that loads into a view that had none.
it.each([
  ['opened with its turns', [2000]],
  ['loaded after the view showed none', [0, 2000]],
])('fills a long thread in chunks of turns, one chunk per frame (%s)', (_, totals) => {
  const frames: Array<() => void> = [];
  vi.stubGlobal('requestAnimationFrame', (fn: () => void) => frames.push(fn));
  vi.stubGlobal('cancelAnimationFrame', () => {});
  const { result, rerender } = renderHook(({ total }) => useProgressiveCount(total), { initialProps: { total: totals[0] } });
  for (const total of totals.slice(1)) rerender({ total });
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
  expect(ran).toBeGreaterThan(3);
  // Once all are shown, a turn more is shown at once.
  rerender({ total: 2001 });
  expect(result.current).toBe(2001);
});

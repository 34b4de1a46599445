import { act, render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { cutText, paceStep, useTypewriter, type FrameClock } from './typewriter';

// A frame clock the test advances by hand: one call runs one frame.
function fakeClock() {
  let now = 0;
  let queue: ((t: number) => void)[] = [];
  const clock: FrameClock = {
    now: () => now,
    request: (cb) => queue.push(cb),
    cancel: () => void (queue = []),
  };
  const frame = (ms: number) => {
    now += ms;
    const run = queue;
    queue = [];
    act(() => run.forEach((cb) => cb(now)));
  };
  return { clock, frame, pending: () => queue.length };
}

function Probe({ text, streaming, clock }: { text: string; streaming: boolean; clock: FrameClock }) {
  return <span data-testid="out">{useTypewriter(text, streaming, clock)}</span>;
}

describe('typewriter pacing', () => {
  it.each<[string, number, number, number, boolean, number]>([
    // name, shown, target, dt, streaming, expected shown
    ['minimum rate, at least one character', 0, 5, 16, true, 1],
    ['backlog over 260 ms while streaming', 0, 2600, 16, true, 160],
    ['twice as fast after the stream ends', 0, 2600, 16, false, 320],
    ['slow tail at the minimum rate', 95, 100, 64, false, 98],
    ['never beyond the target', 99, 100, 64, false, 100],
    ['nothing left', 10, 10, 16, true, 10],
  ])('%s', (_n, shown, target, dt, streaming, want) => {
    expect(paceStep({ shown, target }, dt, streaming)).toBe(want);
  });

  it('never splits a surrogate pair at the cut', () => {
    const text = 'ab😀c';
    expect(cutText(text, 3)).toBe('ab😀');
    expect(cutText(text, 2)).toBe('ab');
    expect(cutText(text, 9)).toBe(text);
  });

  it('shows text present at mount at once, then paces what streams in', () => {
    const { clock, frame, pending } = fakeClock();
    const { getByTestId, rerender } = render(<Probe text="Hello" streaming clock={clock} />);
    expect(getByTestId('out').textContent).toBe('Hello');
    expect(pending()).toBe(0);

    const long = 'Hello' + 'x'.repeat(520);
    rerender(<Probe text={long} streaming clock={clock} />);
    expect(getByTestId('out').textContent).toBe('Hello');
    frame(16); // first frame counts as 16 ms: 520 / 260 * 16 = 32
    expect(getByTestId('out').textContent).toHaveLength(5 + 32);
    frame(1000); // dt is capped at 64 ms
    const after = getByTestId('out').textContent!.length;
    expect(after).toBe(37 + Math.round(((525 - 37) / 260) * 64));
    let frames = 0;
    for (; frames < 2000 && pending(); frames++) frame(16);
    expect(frames).toBeLessThan(2000);
    expect(getByTestId('out').textContent).toBe(long);
    expect(pending()).toBe(0);
  });

  it('after the stream, a slow frame shows the rest at once', () => {
    const { clock, frame, pending } = fakeClock();
    const { getByTestId, rerender } = render(<Probe text="Hello" streaming clock={clock} />);
    const long = 'Hello' + 'x'.repeat(100_000);
    rerender(<Probe text={long} streaming clock={clock} />);
    frame(16);
    rerender(<Probe text={long} streaming={false} clock={clock} />);
    frame(16);
    expect(getByTestId('out').textContent!.length).toBeLessThan(long.length);
    frame(1200); // showing the text took that long
    expect(getByTestId('out').textContent).toBe(long);
    frame(16);
    expect(pending()).toBe(0);
  });

  it('follows a text that became shorter', () => {
    const { clock } = fakeClock();
    const { getByTestId, rerender } = render(<Probe text="abcdef" streaming={false} clock={clock} />);
    rerender(<Probe text="abc" streaming={false} clock={clock} />);
    expect(getByTestId('out').textContent).toBe('abc');
  });
});

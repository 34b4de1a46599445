// A pane's width through window resizes: narrowed while the window is too
// small for it, back to the chosen width once the window grows again.
import { act, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { usePaneWidth } from './PaneResizer';
import { benchLimits } from './paneWidth';

function Pane() {
  const pane = usePaneWidth(
    'test-bench',
    benchLimits(
      () => window.innerWidth,
      () => 256,
    ),
  );
  return (
    <>
      <span data-testid="width">{pane.width}</span>
      <button type="button" onClick={() => pane.set(700)}>
        wide
      </button>
    </>
  );
}

const resize = (w: number) =>
  act(() => {
    Object.defineProperty(window, 'innerWidth', { configurable: true, value: w });
    window.dispatchEvent(new Event('resize'));
  });

afterEach(() => localStorage.clear());

describe('pane width through window resizes', () => {
  it('narrows in a small window and comes back to the chosen width when it grows', () => {
    resize(1600);
    render(<Pane />);
    act(() => screen.getByText('wide').click());
    const width = () => Number(screen.getByTestId('width').textContent);
    expect(width()).toBe(700);
    resize(900);
    expect(width()).toBe(340);
    resize(1600);
    expect(width()).toBe(700);
  });

  it('a width stored in a wide window is kept for when the window is wide again', () => {
    localStorage.setItem('pm_pane_test-bench', '700');
    resize(900);
    render(<Pane />);
    expect(Number(screen.getByTestId('width').textContent)).toBe(340);
    resize(1600);
    expect(Number(screen.getByTestId('width').textContent)).toBe(700);
  });
});

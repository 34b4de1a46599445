import { act, render } from '@testing-library/react';
import { afterEach, expect, it, vi } from 'vitest';
import type { Item } from '../client-core/records';
import { ItemView } from './ItemView';

afterEach(() => vi.unstubAllGlobals());

// A live command's output box follows its end: it reads its layout once per
// frame, however many deltas arrive in between, and never once per delta.
it('reads the layout of a live output box once per frame, not once per delta', () => {
  const frames: Array<() => void> = [];
  vi.stubGlobal('requestAnimationFrame', (fn: () => void) => frames.push(fn));
  vi.stubGlobal('cancelAnimationFrame', () => {});
  let reads = 0;
  const real = Object.getOwnPropertyDescriptor(Element.prototype, 'scrollHeight')!;
  Object.defineProperty(HTMLElement.prototype, 'scrollHeight', {
    configurable: true,
    get() {
      if ((this as HTMLElement).classList.contains('pm-follow')) reads++;
      return 500;
    },
  });
  try {
    const item = (output: string): Item => ({ id: 'c', type: 'command', status: 'in_progress', command: 'npm test', output });
    let output = '';
    const { rerender, container } = render(<ItemView item={item(output)} />);
    act(() => (container.querySelector('[data-testid=command] button') as HTMLButtonElement).click());
    act(() => frames.splice(0).forEach((f) => f()));
    expect(container.querySelector('.pm-follow')).not.toBeNull();
    reads = 0;
    for (let i = 0; i < 30; i++) {
      output += `line ${i}\n`;
      rerender(<ItemView item={item(output)} />);
    }
    expect(reads).toBe(0);
    act(() => frames.splice(0).forEach((f) => f()));
    expect(reads).toBeGreaterThan(0);
    expect(reads).toBeLessThanOrEqual(3);
    expect(container.querySelector('.pm-follow')!.scrollTop).toBeGreaterThan(0);
  } finally {
    Object.defineProperty(HTMLElement.prototype, 'scrollHeight', real);
    delete (HTMLElement.prototype as { scrollHeight?: number }).scrollHeight;
  }
});

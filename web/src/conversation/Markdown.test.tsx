import { render, waitFor } from '@testing-library/react';
import { beforeAll, expect, it } from 'vitest';
import { Markdown } from './Markdown';

// The renderer is a lazy chunk: load it once so the tests see it rendered.
beforeAll(async () => {
  await import('./MarkdownBody');
}, 60_000);
const wait = { timeout: 20_000 };

it('links only http, https and mailto addresses; others stay plain text', { timeout: 30_000 }, async () => {
  const { container } = render(
    <Markdown text={'[a](https://example.com/x) [b](mailto:me@example.com) [c](javascript:alert(1)) [d](data:text/html,x) [e](file:///etc/passwd)'} />,
  );
  await waitFor(() => expect(container.querySelector('a')).not.toBeNull(), wait);
  const hrefs = Array.from(container.querySelectorAll('a')).map((a) => a.getAttribute('href'));
  expect(hrefs).toEqual(['https://example.com/x', 'mailto:me@example.com']);
  expect(container.textContent).toContain('c');
  expect(container.innerHTML).not.toContain('javascript:');
});

it('renders unfinished Markdown while streaming', { timeout: 30_000 }, async () => {
  const { container } = render(<Markdown text={'Some **bold'} streaming />);
  await waitFor(() => expect(container.querySelector('[data-streamdown=strong]')).not.toBeNull(), wait);
  expect(container.querySelector('[data-streamdown=strong]')?.textContent).toBe('bold');
});

it('renders finished text out of view as plain text until it comes near', { timeout: 30_000 }, async () => {
  const seen: Array<(entries: Array<{ target: Element; isIntersecting: boolean }>) => void> = [];
  const targets: Element[] = [];
  class FakeObserver {
    constructor(cb: (entries: Array<{ target: Element; isIntersecting: boolean }>) => void) {
      seen.push(cb);
    }
    observe(el: Element) {
      targets.push(el);
    }
    unobserve() {}
    disconnect() {}
  }
  const real = globalThis.IntersectionObserver;
  globalThis.IntersectionObserver = FakeObserver as unknown as typeof IntersectionObserver;
  try {
    const { container } = render(<Markdown text={'far **away**'} />);
    expect(container.querySelector('[data-streamdown=strong]')).toBeNull();
    expect(container.textContent).toBe('far **away**');
    await waitFor(() => expect(targets.length).toBe(1));
    seen[0]([{ target: targets[0], isIntersecting: true }]);
    await waitFor(() => expect(container.querySelector('[data-streamdown=strong]')?.textContent).toBe('away'), wait);
  } finally {
    globalThis.IntersectionObserver = real;
  }
});

it('paces streaming updates but shows the whole text once the stream ends', { timeout: 30_000 }, async () => {
  const { container, rerender } = render(<Markdown text={'one'} streaming />);
  await waitFor(() => expect(container.querySelector('p')).not.toBeNull(), wait);
  let text = 'one';
  for (let i = 0; i < 50; i++) {
    text += ` w${i}`;
    rerender(<Markdown text={text} streaming />);
  }
  await waitFor(() => expect(container.textContent).toContain('w49'), wait);
  rerender(<Markdown text={text + ' **end**'} streaming={false} />);
  expect(container.textContent).toContain('w49 end');
  await waitFor(() => expect(container.querySelector('[data-streamdown=strong]')?.textContent).toBe('end'), wait);
});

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

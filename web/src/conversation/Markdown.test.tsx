import { render, waitFor } from '@testing-library/react';
import { expect, it } from 'vitest';
import { Markdown } from './Markdown';

it('links only http, https and mailto addresses; others stay plain text', async () => {
  const { container } = render(
    <Markdown text={'[a](https://example.com/x) [b](mailto:me@example.com) [c](javascript:alert(1)) [d](data:text/html,x) [e](file:///etc/passwd)'} />,
  );
  await waitFor(() => expect(container.querySelector('a')).not.toBeNull());
  const hrefs = Array.from(container.querySelectorAll('a')).map((a) => a.getAttribute('href'));
  expect(hrefs).toEqual(['https://example.com/x', 'mailto:me@example.com']);
  expect(container.textContent).toContain('c');
  expect(container.innerHTML).not.toContain('javascript:');
});

it('renders unfinished Markdown while streaming', async () => {
  const { container } = render(<Markdown text={'Some **bold'} streaming />);
  await waitFor(() => expect(container.querySelector('[data-streamdown=strong]')).not.toBeNull());
  expect(container.querySelector('[data-streamdown=strong]')?.textContent).toBe('bold');
});

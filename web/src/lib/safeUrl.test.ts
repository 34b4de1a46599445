import { expect, it } from 'vitest';
import { safeLinkUrl } from './safeUrl';

it.each<[string, string | null]>([
  ['https://example.com/a?b=1', 'https://example.com/a?b=1'],
  ['http://127.0.0.1:8787/', 'http://127.0.0.1:8787/'],
  ['mailto:someone@example.com', 'mailto:someone@example.com'],
  ['javascript:alert(1)', null],
  ['JAVASCRIPT:alert(1)', null],
  ['java\nscript:alert(1)', null],
  [' javascript:alert(1)', null],
  ['data:text/html,<b>x</b>', null],
  ['file:///etc/passwd', null],
  ['vbscript:msgbox', null],
  ['/relative/path', null],
  ['', null],
])('%s -> %s', (href, want) => {
  expect(safeLinkUrl(href)).toBe(want);
});

// Which link addresses the page may open: only http, https and mailto.
// Anything else (javascript:, data:, file:, relative tricks) is shown as
// plain text instead of a link.
const ALLOWED = new Set(['http:', 'https:', 'mailto:']);

export function safeLinkUrl(href: string | null | undefined): string | null {
  if (!href) return null;
  const text = href.trim();
  // Strip characters browsers ignore inside a scheme ("java\nscript:").
  // eslint-disable-next-line no-control-regex -- matching control characters is the point
  const probe = text.replace(/[\u0000-\u0020\u007f-\u009f]/g, '');
  let url: URL;
  try {
    url = new URL(probe);
  } catch {
    return null;
  }
  if (!ALLOWED.has(url.protocol)) return null;
  return url.href;
}

// The new-tab page's search field: is the text an address, and which
// changed paths match it.

const HOST = /^(?:[A-Za-z0-9_-]+\.)+[A-Za-z0-9_-]+(?::\d+)?(?:\/\S*)?$/;
const LOCALHOST = /^localhost(?::\d+)?(?:\/\S*)?$/i;
const SCHEME = /^https?:\/\//i;

/** The address the text names, with "https://" put in front when it has no scheme; else undefined. */
export function asAddress(text: string): string | undefined {
  const q = text.trim();
  if (!q) return undefined;
  if (SCHEME.test(q)) return q;
  if (HOST.test(q) || LOCALHOST.test(q)) return `https://${q}`;
  return undefined;
}

/** An address typed into the preview bar: "https://" unless it has a scheme. */
export function withScheme(text: string): string {
  const q = text.trim();
  return SCHEME.test(q) ? q : `https://${q}`;
}

export function matchPaths(paths: string[], text: string, limit = 8): string[] {
  const q = text.trim().toLowerCase();
  if (!q) return [];
  return paths.filter((p) => p.toLowerCase().includes(q)).slice(0, limit);
}

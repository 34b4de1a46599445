// Paths of the files tab: relative to the working folder, whose root is ".".

export const ROOT = '.';

/**
 * A change's path relative to the working folder: a leading "/workspace"
 * (with or without the "/" after it) and then a leading "./" are removed.
 */
export function relativeChangePath(p: string): string {
  let s = p;
  if (s === '/workspace') s = '';
  else if (s.startsWith('/workspace/')) s = s.slice('/workspace/'.length);
  if (s.startsWith('./')) s = s.slice(2);
  return s;
}

/** A name inside a folder: the bare name in the root, else folder/name. */
export function joinPath(folder: string, name: string): string {
  return folder === ROOT || folder === '' ? name : `${folder}/${name}`;
}

/** The folder of a path; a path without "/" lies in the root. */
export function parentOf(p: string): string {
  const i = p.lastIndexOf('/');
  return i < 0 ? ROOT : p.slice(0, i);
}

export function lastSegment(p: string): string {
  const i = p.lastIndexOf('/');
  return i < 0 ? p : p.slice(i + 1);
}

/** True when `p` is `dir` or lies inside it. */
export function isUnder(p: string, dir: string): boolean {
  return p === dir || p.startsWith(dir + '/');
}

/** `p` with the prefix `from` (itself or a folder of it) moved to `to`. */
export function moveUnder(p: string, from: string, to: string): string {
  return p === from ? to : isUnder(p, from) ? to + p.slice(from.length) : p;
}

/** A folder and all its ancestors, the root excluded, outermost first. */
export function withAncestors(dir: string): string[] {
  if (dir === ROOT || dir === '') return [];
  const parts = dir.split('/');
  return parts.map((_, i) => parts.slice(0, i + 1).join('/'));
}

/** The typed name of the name field: trimmed, without leading and trailing "/". */
export function cleanName(text: string): string {
  return text.trim().replace(/^\/+|\/+$/g, '');
}

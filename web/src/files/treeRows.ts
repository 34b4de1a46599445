// The live tree as the flat list of rows it shows: every entry of the root
// and of each open folder, in order, with its depth, and the notes a folder
// shows in place of entries (loading, failed, empty, truncated). The view
// draws only the rows near its scroll position.
import type { Listing } from '../client-core/records';
import { joinPath, ROOT } from './paths';

export type EntryType = 'file' | 'dir';

/** A folder's listing as far as it is known. */
export interface Loaded {
  data?: Listing;
  error?: unknown;
}

export type TreeRow =
  | { kind: 'dir'; key: string; path: string; name: string; depth: number; open: boolean }
  | { kind: 'file'; key: string; path: string; name: string; depth: number; link: boolean }
  | { kind: 'create'; key: string; dir: string; depth: number; type: EntryType }
  | { kind: 'note'; key: string; depth: number; note: 'loading' | 'failed' | 'empty' | 'truncated' };

/** Rows that are entries of the tree (the others are notes and the create field). */
export const isEntry = (r: TreeRow): r is Extract<TreeRow, { kind: 'dir' | 'file' }> => r.kind === 'dir' || r.kind === 'file';

/**
 * The rows of the tree: `root` and, below each open folder, its listing from
 * `listings`; `creating` puts the new entry's field at the top of its folder.
 */
export function treeRows(root: Listing, listings: ReadonlyMap<string, Loaded>, open: ReadonlySet<string>, creating?: { dir: string; type: EntryType }): TreeRow[] {
  const rows: TreeRow[] = [];
  const walk = (dir: string, listing: Listing, depth: number) => {
    const entries = listing.entries ?? [];
    const here = creating?.dir === dir;
    if (here) rows.push({ kind: 'create', key: `c:${dir}`, dir, depth, type: creating.type });
    if (entries.length === 0 && !here && dir !== ROOT) rows.push({ kind: 'note', key: `n:${dir}`, depth, note: 'empty' });
    for (const e of entries) {
      const path = joinPath(dir, e.name);
      if (e.type !== 'dir') {
        rows.push({ kind: 'file', key: `f:${path}`, path, name: e.name, depth, link: e.type === 'link' });
        continue;
      }
      const isOpen = open.has(path);
      rows.push({ kind: 'dir', key: `d:${path}`, path, name: e.name, depth, open: isOpen });
      if (!isOpen) continue;
      const got = listings.get(path);
      if (got?.data) walk(path, got.data, depth + 1);
      else rows.push({ kind: 'note', key: `n:${path}`, depth: depth + 1, note: got?.error !== undefined ? 'failed' : 'loading' });
    }
    if (listing.truncated) rows.push({ kind: 'note', key: `t:${dir}`, depth, note: 'truncated' });
  };
  walk(ROOT, root, 0);
  return rows;
}

/** Whether two rows show the same thing (a row drawn again only when this is false). */
export function sameRow(a: TreeRow, b: TreeRow): boolean {
  if (a === b) return true;
  if (a.kind !== b.kind || a.key !== b.key || a.depth !== b.depth) return false;
  if (a.kind === 'dir') return a.open === (b as typeof a).open && a.name === (b as typeof a).name;
  if (a.kind === 'file') return a.link === (b as typeof a).link && a.name === (b as typeof a).name;
  if (a.kind === 'create') return a.type === (b as typeof a).type;
  return a.note === (b as typeof a).note;
}

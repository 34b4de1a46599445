// The memory manager's pure rules: scopes, file names, summaries, the first
// content of a new file, and which two texts a history revision compares.
import type { MemoryRevision } from '../client-core/records';
import type { MemoryScope } from '../client-core/transport';
import type { CatalogKey } from '../locales/i18n';

/** The file loaded into every conversation. */
export const INDEX_FILE = 'MEMORY.md';

/** The name the highlighting is chosen by while a new file has none. */
export const UNNAMED = 'new.md';

const NAME = /^[A-Za-z0-9][A-Za-z0-9._-]{0,63}\.md$/;

export const USER_SCOPE: MemoryScope = { scope: 'user' };

/** "user", or "project:" and the project id; an editor lives for one key and name. */
export function scopeKey(s: MemoryScope): string {
  return s.scope === 'project' ? `project:${s.projectId}` : 'user';
}

/** Whether a file may be saved under this name: the pattern, and for a new file a name not yet taken. */
export function validName(name: string, isNew: boolean, taken: readonly string[]): boolean {
  if (!NAME.test(name)) return false;
  return !isNew || !taken.includes(name);
}

const DESCRIPTION = /^\s*description:(.*)$/;

/**
 * The line a file row shows under its name: the text after "description:"
 * on the first of the first 8 lines that has one, else the first heading
 * without its "#" marks, else nothing.
 */
export function fileSummary(content: string): string | undefined {
  const lines = content.split('\n').map((l) => l.replace(/\r$/, ''));
  for (const line of lines.slice(0, 8)) {
    const m = DESCRIPTION.exec(line);
    const text = m?.[1].trim();
    if (text) return text;
  }
  const heading = lines.find((l) => l.startsWith('#'));
  if (heading === undefined) return undefined;
  return heading.replace(/^#+ ?/, '').trim() || undefined;
}

/** What the editor of a new file starts with. */
export function initialContent(name: string): string {
  return name === INDEX_FILE ? '# Memory\n' : 'description: \n\n';
}

/**
 * The two texts a revision's change is shown between: the file before the
 * change, and after it (the saved content for the newest revision, the next
 * newer revision's content for an older one, nothing after a deletion).
 */
export function revisionChange(revisions: readonly MemoryRevision[], index: number, saved: string): { before: string; after: string } {
  const rev = revisions[index];
  const after = rev.op === 'delete' ? '' : index === 0 ? saved : revisions[index - 1].content;
  return { before: rev.content, after };
}

/** Short month, day, two-digit hour and minute in the user's locale. */
export function shortTime(at: string): string {
  const d = new Date(at);
  if (Number.isNaN(d.getTime())) return '';
  return d.toLocaleString(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

const AUTHOR_KEYS = new Map<string, CatalogKey>([
  ['user', 'memory.by.user'],
  ['agent', 'memory.by.agent'],
  ['auto', 'memory.by.auto'],
]);
const OP_KEYS = new Map<string, CatalogKey>([
  ['create', 'memory.op.create'],
  ['update', 'memory.op.update'],
  ['delete', 'memory.op.delete'],
]);

/** Catalog key of an author's label; an unknown author reads as the agent. */
export function authorKey(by: string): CatalogKey {
  return AUTHOR_KEYS.get(by) ?? 'memory.by.agent';
}

/** Catalog key of a revision's action; an unknown one reads as an edit. */
export function opKey(op: string): CatalogKey {
  return OP_KEYS.get(op) ?? 'memory.op.update';
}

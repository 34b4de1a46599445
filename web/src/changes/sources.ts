// What the changes tab reviews: change sources, the git diff record, the file
// entries it lists, and the rule that picks git review or the conversation's
// own edit records.
import type { GitDiffRecord, ThreadView } from '../client-core/records';

import { countDiff, isTooLargeMarker } from './diffModel';
import type { Translate } from '../locales/i18n';

/** What the changes tab compares: a turn (with the following one), the work tree, a commit or a branch. */
export type SourceMode = 'turn' | 'uncommitted' | 'unstaged' | 'staged' | 'commit' | 'branch';

export interface ChangeSource {
  mode: SourceMode;
  ref?: string;
  to?: string;
}

export type FileStatus = 'added' | 'deleted' | 'modified' | 'renamed';

export interface FileEntry {
  path: string;
  old_path?: string;
  status: FileStatus;
  add: number;
  del: number;
  diff: string;
  binary?: boolean;
  too_large?: boolean;
}

/** The newest turn of the view, or "uncommitted" when it has none. */
export function defaultSource(view: ThreadView | undefined): ChangeSource {
  const last = view?.turns.at(-1);
  return last ? { mode: 'turn', ref: last.turn.id } : { mode: 'uncommitted' };
}

/** Cache key text of a source: "mode:ref:to" with a ref, else the mode. */
export function sourceKey(s: ChangeSource): string {
  return s.ref ? `${s.mode}:${s.ref}:${s.to ?? ''}` : s.mode;
}

const MODES: readonly SourceMode[] = ['turn', 'uncommitted', 'unstaged', 'staged', 'commit', 'branch'];

/** The source named by a key text (see `sourceKey`); undefined when it names none. */
export function parseSource(key: string | undefined): ChangeSource | undefined {
  if (!key) return undefined;
  const [mode, ref, to] = key.split(':');
  if (!MODES.includes(mode as SourceMode)) return undefined;
  const s: ChangeSource = { mode: mode as SourceMode };
  if (ref) s.ref = ref;
  if (to) s.to = to;
  return s;
}

/** Source of a clicked file change: its turn, compared with the next one when there is one. */
export function sourceOfTurn(view: ThreadView | undefined, turnId: string): ChangeSource {
  const turns = view?.turns ?? [];
  const i = turns.findIndex((e) => e.turn.id === turnId);
  const next = i >= 0 ? turns[i + 1] : undefined;
  return next ? { mode: 'turn', ref: turnId, to: next.turn.id } : { mode: 'turn', ref: turnId };
}

const collator = () => new Intl.Collator(undefined);

export function sortEntries<T extends { path: string }>(files: T[]): T[] {
  const c = collator();
  return [...files].sort((a, b) => c.compare(a.path, b.path));
}

/**
 * The conversation's own records: per path the last file change with a
 * diff, from every turn, or from the one turn `turnId` when given.
 */
export function ownEntries(view: ThreadView | undefined, turnId?: string): FileEntry[] {
  const byPath = new Map<string, FileEntry>();
  for (const entry of view?.turns ?? []) {
    if (turnId !== undefined && entry.turn.id !== turnId) continue;
    for (const item of entry.items) {
      if (item.type !== 'file_change') continue;
      for (const c of item.changes ?? []) {
        if (!c.path || !c.diff) continue;
        const { add, del } = countDiff(c.diff);
        const status: FileStatus = c.kind === 'add' ? 'added' : c.kind === 'delete' ? 'deleted' : 'modified';
        const tooLarge = isTooLargeMarker(c.diff);
        byPath.set(c.path, { path: c.path, status, add, del, diff: c.diff, ...(tooLarge ? { too_large: true } : {}) });
      }
    }
  }
  return sortEntries([...byPath.values()]);
}

export function gitEntries(data: GitDiffRecord): FileEntry[] {
  return sortEntries(
    (data.files ?? []).map((f) => ({
      path: f.path,
      old_path: f.old_path || undefined,
      status: (['added', 'deleted', 'renamed'].includes(f.status) ? f.status : 'modified') as FileStatus,
      add: f.add ?? 0,
      del: f.del ?? 0,
      diff: f.diff ?? '',
      binary: f.binary || undefined,
      too_large: f.too_large || isTooLargeMarker(f.diff) || undefined,
    })),
  );
}

/** What the main area of the changes tab shows. */
export type Shown =
  | { kind: 'error' }
  | { kind: 'loading' }
  | { kind: 'noRepo' }
  | { kind: 'empty'; mode: SourceMode }
  | {
      kind: 'files';
      files: FileEntry[];
      own: boolean;
      /** The turn predates git checkpoints (own records shown). */
      legacy: boolean;
      /** Git review failed; the agent's own records stand in. */
      unavailable?: boolean;
    };

export interface LoadState {
  /** The transport has `gitDiff` and a thread is open. */
  git: boolean;
  data?: GitDiffRecord;
  error?: unknown;
}

/**
 * Picks git review or the conversation's own records. Own records stand in
 * when git review is not available, when a turn predates checkpoints, and
 * when git review of a turn fails before any data arrived (a server without
 * a sandbox, for instance): the agent's own edits of that turn are then
 * still shown instead of only the failure.
 */
export function shownChanges(view: ThreadView | undefined, source: ChangeSource, load: LoadState): Shown {
  const turn = source.mode === 'turn';
  const own = (turnId?: string, legacy = false): Shown => {
    const files = ownEntries(view, turnId);
    return files.length ? { kind: 'files', files, own: true, legacy } : { kind: 'empty', mode: source.mode };
  };
  if (!load.git) return own();
  const data = load.data;
  if (!data) {
    if (load.error === undefined) return { kind: 'loading' };
    if (turn) {
      const files = ownEntries(view, source.ref);
      if (files.length) return { kind: 'files', files, own: true, legacy: false, unavailable: true };
    }
    return { kind: 'error' };
  }
  if (turn && data.checkpoint === false) return own(source.ref, true);
  if (data.repo === false) return { kind: 'noRepo' };
  const files = gitEntries(data);
  if (!files.length) return { kind: 'empty', mode: source.mode };
  return { kind: 'files', files, own: false, legacy: false };
}

/** Whether the current file's lines can be loaded for context. */
export function canLoadLines(source: ChangeSource, file: FileEntry, own: boolean, canRead: boolean): boolean {
  if (own || !canRead || file.status === 'deleted') return false;
  if (source.mode === 'turn') return !source.to;
  return source.mode === 'uncommitted' || source.mode === 'unstaged' || source.mode === 'branch';
}

type T = Translate;

/** The source picker's label. */
export function sourceLabel(source: ChangeSource, view: ThreadView | undefined, data: GitDiffRecord | undefined, t: T): string {
  switch (source.mode) {
    case 'turn': {
      const turns = view?.turns ?? [];
      const i = turns.findIndex((e) => e.turn.id === source.ref);
      return i < 0 || i === turns.length - 1 ? t('agent.diff.source.turn') : t('agent.diff.source.turnN', { n: i + 1 });
    }
    case 'commit': {
      const c = data?.commits?.find((x) => x.sha === source.ref);
      return c?.subject || (source.ref ?? '').slice(0, 7);
    }
    case 'branch':
      return t('agent.diff.source.branchOf', { base: source.ref ?? '' });
    default:
      return t(`agent.diff.source.${source.mode}`);
  }
}

/** Focus path as the file list names it: equal, or without a leading "/workspace/". */
export function matchFocus(files: readonly { path: string }[], path: string): string | undefined {
  const bare = path.replace(/^\/workspace\//, '');
  return files.find((f) => f.path === path || f.path === bare)?.path;
}

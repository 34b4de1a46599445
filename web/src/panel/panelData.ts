// What the workspace panel shows, derived from the open thread's view, its
// sub-agents and all open views. Pure: recomputed whenever an input changes.
import type { ArtifactItem, CommandItem, FileChange, Thread, ThreadView } from '../client-core/records';
import { runningEntry } from '../client-core/records';
import { activityCaption, type ActivityCaption } from '../avatar';

/**
 * The last change of one path that carries a diff, with the item and turn
 * it came from. The files and changes tabs receive a list of these.
 */
export interface PanelChange {
  path: string;
  /** The `FileChange` record itself (its `diff` is non-empty). */
  change: FileChange;
  /** Id of the `file_change` item holding it. */
  itemId: string;
  /** Id of the turn holding that item. */
  turnId: string;
}

export interface PanelData {
  view?: ThreadView;
  agents: Thread[];
  views: Record<string, ThreadView>;
  /** Per path the last change with a diff, in order of first appearance. */
  changes: PanelChange[];
  /** Every `command` item, oldest first. */
  commands: CommandItem[];
  /** Artifacts worth a card: one per path (else per id), the last one winning. */
  artifacts: ArtifactItem[];
  /** The newest completed artifact with a path that is not a placeholder. */
  artifact?: ArtifactItem;
  /** The last artifact item with a path, whatever its status. */
  announced?: ArtifactItem;
  /** Path -> the last artifact item for that path. */
  live: Record<string, ArtifactItem>;
  /** The newest preview artifact that has an address. */
  preview?: ArtifactItem;
  /** Commands and file changes that are done: a cache key for file listings. */
  fsVersion: number;
  activity?: ActivityCaption;
  /** `created_at` of the running turn. */
  since?: string;
}

function isPanelArtifact(it: ArtifactItem): boolean {
  if (it.url) return true;
  return !!it.path && it.action !== 'prepare' && it.status === 'completed';
}

/** a when its elements are those of b (by `same`), else b: what did not change keeps its identity. */
function keep<T>(a: T[] | undefined, b: T[], same: (x: T, y: T) => boolean = Object.is): T[] {
  return a && a.length === b.length && a.every((x, i) => same(x, b[i])) ? a : b;
}

const sameChange = (x: PanelChange, y: PanelChange) => x.change === y.change && x.path === y.path && x.itemId === y.itemId && x.turnId === y.turnId;

/**
 * The panel's data of a thread. Given the data derived before (`prev`), the
 * lists whose elements did not change are prev's own, so that what shows
 * only them does not render again on every change of the thread (a
 * streamed answer changes it many times a second).
 */
export function derivePanelData(view: ThreadView | undefined, agents: Thread[] = [], views: Record<string, ThreadView> = {}, prev?: PanelData): PanelData {
  const changes = new Map<string, PanelChange>();
  const commands: CommandItem[] = [];
  const artifacts = new Map<string, ArtifactItem>();
  const live: Record<string, ArtifactItem> = {};
  let artifact: ArtifactItem | undefined;
  let announced: ArtifactItem | undefined;
  let preview: ArtifactItem | undefined;
  let fsVersion = 0;

  for (const entry of view?.turns ?? []) {
    for (const it of entry.items) {
      if ((it.type === 'command' || it.type === 'file_change') && it.status !== 'in_progress') fsVersion++;
      if (it.type === 'command') {
        commands.push(it);
      } else if (it.type === 'file_change') {
        for (const ch of it.changes ?? []) {
          if (!ch?.path || !ch.diff) continue;
          // Map keeps the slot of the first appearance; set() replaces the value.
          changes.set(ch.path, { path: ch.path, change: ch, itemId: it.id, turnId: entry.turn.id });
        }
      } else if (it.type === 'artifact') {
        const path = it.path || undefined;
        if (isPanelArtifact(it)) {
          const key = path ? `p:${path}` : `i:${it.id}`;
          artifacts.set(key, it);
        }
        if (path) {
          announced = it;
          live[path] = it;
          if (it.status === 'completed' && it.action !== 'prepare') artifact = it;
        }
        if (it.kind === 'preview' && it.url) preview = it;
      }
    }
  }

  const running = runningEntry(view);
  return {
    view,
    agents: keep(prev?.agents, agents),
    views,
    changes: keep(prev?.changes, [...changes.values()], sameChange),
    commands: keep(prev?.commands, commands),
    artifacts: keep(prev?.artifacts, [...artifacts.values()]),
    artifact,
    announced,
    live,
    preview,
    fsVersion,
    activity: activityCaption(view),
    since: running?.turn.created_at,
  };
}

/** What the new-tab page shows of the panel's data. */
export type CountedData = Pick<PanelData, 'agents' | 'changes' | 'commands' | 'artifacts'>;

/** Counts shown on the new-tab cards. */
export function tabCounts(d: CountedData): Partial<Record<string, number>> {
  return {
    agents: d.agents.length,
    files: d.changes.length,
    changes: d.changes.length,
    terminal: d.commands.length,
    artifacts: d.artifacts.length,
  };
}

// Pure pieces of the conversation view: segmenting a turn's items, folding
// artifact versions, the turn's duration, the work-group summary and
// the live activity label of a running turn.

import type { Item } from '../client-core/records';
import { plural, type Translate } from '../locales/i18n';

export type { Translate };

// Items as the server sends them.
export type FlowItem = Item;

export type SegmentKind = 'user' | 'message' | 'work' | 'inline';
export interface Segment<I extends FlowItem = FlowItem> {
  kind: SegmentKind;
  items: I[];
}

const WORK_TYPES = new Set(['reasoning', 'command', 'file_change', 'web_search', 'memory', 'compaction']);

export function isWorkItem(it: FlowItem): boolean {
  if (WORK_TYPES.has(it.type)) return true;
  return it.type === 'subagent' && (it.action === 'wait' || it.action === 'list');
}

/**
 * Keeps one artifact item per path, at the place of the first one, with the
 * newest one's fields. A "prepare" that never finished in an ended turn
 * counts as failed.
 */
export function foldArtifacts<I extends FlowItem>(items: readonly I[], turnRunning: boolean): I[] {
  const newest = new Map<string, I>();
  for (const it of items) if (it.type === 'artifact' && it.path) newest.set(it.path, it);
  if (newest.size === 0) return items as I[];
  const seen = new Set<string>();
  const out: I[] = [];
  for (const it of items) {
    if (it.type !== 'artifact' || !it.path) {
      out.push(it);
      continue;
    }
    if (seen.has(it.path)) continue;
    seen.add(it.path);
    const last = newest.get(it.path)!;
    const failed = last.action === 'prepare' && last.status !== 'in_progress' && !turnRunning;
    out.push({ ...last, id: it.id, version: last.id, status: failed ? 'failed' : last.status });
  }
  return out;
}

export function segmentItems<I extends FlowItem>(items: readonly I[]): Segment<I>[] {
  const out: Segment<I>[] = [];
  for (const it of items) {
    if (it.type === 'agent_message' && !it.text && it.status !== 'in_progress') continue;
    let kind: SegmentKind;
    if (it.type === 'user_message') kind = 'user';
    else if (it.type === 'agent_message') kind = 'message';
    else if (isWorkItem(it)) kind = 'work';
    else kind = 'inline';
    const last = out[out.length - 1];
    if (kind === 'work' && last?.kind === 'work') last.items.push(it);
    else out.push({ kind, items: [it] });
  }
  return out;
}

export function turnDuration(turn: { created_at?: string; completed_at?: string }): number | undefined {
  if (!turn.completed_at || !turn.created_at) return undefined;
  const ms = Date.parse(turn.completed_at) - Date.parse(turn.created_at);
  return Number.isFinite(ms) ? ms : undefined;
}

const isSearch = (it: FlowItem) => !it.action || it.action === 'search';

/** The closed work group's one-line summary ("Ran 2 commands, edited a file"). */
export function workSummary(items: readonly FlowItem[], t: Translate): string {
  let commands = 0;
  let searches = 0;
  let pages = 0;
  let reasoning = 0;
  let memory = 0;
  let compaction = 0;
  let agents = 0;
  const files = new Set<string>();
  for (const it of items) {
    switch (it.type) {
      case 'command':
        commands++;
        break;
      case 'file_change':
        for (const c of it.changes ?? []) if (c.path) files.add(c.path);
        break;
      case 'web_search':
        if (isSearch(it)) searches++;
        else pages++;
        break;
      case 'reasoning':
        reasoning++;
        break;
      case 'memory':
        memory++;
        break;
      case 'compaction':
        compaction++;
        break;
      case 'subagent':
        agents++;
        break;
    }
  }
  const counted = (key: 'commands' | 'files' | 'searches' | 'pages', n: number) => t(plural(`agent.flow.${key}`, n), { n });
  const parts: string[] = [];
  if (commands) parts.push(counted('commands', commands));
  if (files.size) parts.push(counted('files', files.size));
  if (searches) parts.push(counted('searches', searches));
  if (pages) parts.push(counted('pages', pages));
  if (memory) parts.push(t('agent.flow.memory'));
  if (agents) parts.push(t('agent.flow.agents'));
  if (compaction) parts.push(t('agent.flow.compaction'));
  if (!parts.length && reasoning) parts.push(t('agent.flow.thought'));
  const text = parts.join(t('agent.flow.sep'));
  return text ? text[0].toUpperCase() + text.slice(1) : text;
}

export type LiveActivity = 'working' | 'thinking' | 'running' | 'editing' | 'searching' | 'reading' | 'writing' | 'creating' | 'delegating' | 'memory' | 'compacting';

/** What a running turn is doing now, from its newest item of a known type. */
export function liveActivity(items: readonly FlowItem[]): LiveActivity {
  for (let i = items.length - 1; i >= 0; i--) {
    const it = items[i];
    const inProgress = it.status === 'in_progress';
    switch (it.type) {
      case 'user_message':
        return 'working';
      case 'reasoning':
        return 'thinking';
      case 'command':
        return 'running';
      case 'file_change':
        return 'editing';
      case 'web_search':
        return isSearch(it) ? 'searching' : 'reading';
      case 'agent_message':
        return it.text || inProgress ? 'writing' : 'working';
      case 'artifact':
        return it.action === 'prepare' || inProgress ? 'creating' : 'working';
      case 'subagent':
        return 'delegating';
      case 'memory':
        return 'memory';
      case 'compaction':
        return 'compacting';
    }
  }
  return 'working';
}

/** Added and removed line counts of unified diffs. */
export function diffStats(diffs: readonly (string | undefined)[]): { added: number; removed: number } {
  let added = 0;
  let removed = 0;
  for (const d of diffs) {
    if (!d) continue;
    for (const line of d.split('\n')) {
      if (line.startsWith('+') && !line.startsWith('+++')) added++;
      else if (line.startsWith('-') && !line.startsWith('---')) removed++;
    }
  }
  return { added, removed };
}

/** Folding rules of one turn: which segment rows fold and where the footer goes. */
export function foldPlan(segments: readonly Segment[], opts: { fold: boolean; running: boolean; hasUsage: boolean }) {
  let p = -1;
  segments.forEach((s, i) => {
    if (s.kind === 'work') p = i;
  });
  const m = segments[0]?.kind === 'user' ? 1 : 0;
  const applies = opts.fold && (opts.running || p >= 0 || opts.hasUsage);
  const folded = segments.map((s, i) => applies && i >= m && i <= p && !(s.kind === 'inline' && s.items[0]?.type === 'artifact'));
  return { applies, folded, lastWork: p, m };
}

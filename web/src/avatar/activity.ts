import { runningEntry, type ThreadView } from '../client-core/records';

export interface ActivityToken {
  w: number;
  tone: number;
}
export interface ActivityRow {
  indent: number;
  tokens: ActivityToken[];
}

export const ROWS = 48;

/** The seed's hash (signed 32-bit). */
export function seedHash(seed: string): number {
  let h = 0;
  for (let i = 0; i < seed.length; i++) h = (Math.imul(h ^ seed.charCodeAt(i), 0x9e3779b1) + i) | 0;
  return h;
}

/** A small deterministic generator of numbers in [0, 1). */
export function generator(seed: string): () => number {
  let h = seedHash(seed);
  return () => {
    h = (h + 0x6d2b79f5) | 0;
    let t = Math.imul(h ^ (h >>> 15), 1 | h);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

/** The 48 code-like rows of a seed; the order of the draws fixes the picture. */
export function activityRows(seed: string): ActivityRow[] {
  const draw = generator(seed);
  const rows: ActivityRow[] = [];
  let indent = 0;
  for (let r = 0; r < ROWS; r++) {
    if (draw() < 0.12) {
      indent = 0;
      rows.push({ indent: 0, tokens: [] });
      continue;
    }
    const count = 1 + Math.floor(4 * draw());
    const tokens: ActivityToken[] = [];
    for (let i = 0; i < count; i++) {
      let tone: number;
      if (i === 0 && draw() < 0.6) tone = 0;
      else tone = 1 + Math.floor(4 * draw());
      const w = 14 + Math.floor(draw() * (i === count - 1 ? 72 : 46));
      tokens.push({ w, tone });
    }
    rows.push({ indent, tokens });
    if (draw() < 0.35) indent++;
    else if (draw() < 0.5) indent--;
    indent = Math.max(0, Math.min(3, indent));
  }
  return rows;
}

/** White space runs become one blank, trimmed; longer than `limit` code points: cut with "…". */
export function cut(text: string, limit: number): string {
  const s = [...text.replace(/\s+/g, ' ').trim()];
  return s.length > limit ? s.slice(0, limit - 1).join('') + '…' : s.join('');
}

export interface ActivityCaption {
  key: string;
  vars?: Record<string, string>;
  target?: string;
}

/** What the agent does now, from the newest in-progress item of the running turn. */
export function activityCaption(view: ThreadView | undefined): ActivityCaption | undefined {
  const entry = runningEntry(view);
  if (!entry) return undefined;
  for (let i = entry.items.length - 1; i >= 0; i--) {
    const it = entry.items[i];
    if (it.status !== 'in_progress') continue;
    switch (it.type) {
      case 'command': {
        const cmd = it.command ?? '';
        return { key: 'running', vars: { cmd: cut(cmd, 40) }, target: cut(cmd, 60) };
      }
      case 'file_change': {
        const path = it.changes?.[0]?.path ?? '';
        return { key: 'editing', vars: { path: path.split(/[\\/]/).filter(Boolean).pop() ?? path }, target: path };
      }
      case 'reasoning':
        return { key: 'thinking' };
      case 'web_search':
        if (!it.action || it.action === 'search') return { key: 'searching', vars: { q: cut(it.query ?? '', 32) } };
        return { key: 'reading', vars: { page: cut(it.title || it.url || '', 32) } };
      case 'agent_message':
        return { key: 'writing' };
      case 'subagent':
        return { key: 'delegating' };
      case 'memory':
        return { key: 'memory' };
      case 'compaction':
        return { key: 'compacting' };
    }
  }
  return { key: 'weaving' };
}

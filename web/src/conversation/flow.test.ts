import { describe, expect, it } from 'vitest';
import { diffStats, foldArtifacts, foldPlan, liveActivity, segmentItems, workSummary, type FlowItem } from './flow';
import { durationText } from '../shared/duration';

// English texts of the keys the summary and durations use.
const EN: Record<string, string> = {
  'agent.flow.sep': ', ',
  'agent.flow.commands.one': 'ran a command',
  'agent.flow.commands.other': 'ran {n} commands',
  'agent.flow.files.one': 'edited a file',
  'agent.flow.files.other': 'edited {n} files',
  'agent.flow.searches.one': 'searched once',
  'agent.flow.searches.other': 'searched {n} times',
  'agent.flow.pages.one': 'read a page',
  'agent.flow.pages.other': 'read {n} pages',
  'agent.flow.memory': 'updated memory',
  'agent.flow.agents': 'coordinated sub-agents',
  'agent.flow.compaction': 'compacted context',
  'agent.flow.thought': 'thought for a moment',
  'agent.flow.dur.s': '{s}s',
  'agent.flow.dur.ms': '{m}m {s}s',
  'agent.flow.dur.h': '{h}h {m}m',
};
const t = (k: string, v?: Record<string, string | number>) => (EN[k] ?? k).replace(/\{(\w+)\}/g, (all, n) => (v && n in v ? String(v[n]) : all));

let n = 0;
// Fixtures name any type and set any member, as a server's JSON may.
const item = (type: string, extra: Record<string, unknown> = {}): FlowItem => ({ id: `i${n++}`, type, status: 'completed', ...extra }) as FlowItem;
const change = (...paths: string[]) => ({ changes: paths.map((path) => ({ path, diff: '' })) });

describe('work summary', () => {
  it.each<[string, FlowItem[], string]>([
    ['one command', [item('command')], 'Ran a command'],
    ['commands and distinct files', [item('command'), item('command'), item('file_change', change('a', 'b')), item('file_change', change('a'))], 'Ran 2 commands, edited 2 files'],
    ['one file twice', [item('file_change', change('a')), item('file_change', change('a'))], 'Edited a file'],
    ['searches and pages', [item('web_search'), item('web_search', { action: 'search' }), item('web_search', { action: 'open_page' })], 'Searched 2 times, read a page'],
    ['one search, pages', [item('web_search'), item('web_search', { action: 'read_link' }), item('web_search', { action: 'find_in_page' })], 'Searched once, read 2 pages'],
    ['memory, agents, compaction in order', [item('compaction'), item('subagent', { action: 'wait' }), item('memory')], 'Updated memory, coordinated sub-agents, compacted context'],
    ['reasoning alone', [item('reasoning'), item('reasoning')], 'Thought for a moment'],
    ['reasoning with a command', [item('reasoning'), item('command')], 'Ran a command'],
  ])('%s', (_name, items, want) => {
    expect(workSummary(items, t)).toBe(want);
  });
});

describe('duration text', () => {
  it.each<[number, string]>([
    [0, '1s'],
    [400, '1s'],
    [1499, '1s'],
    [1500, '2s'],
    [59_400, '59s'],
    [61_000, '1m 1s'],
    [3_599_000, '59m 59s'],
    [3_700_000, '1h 1m'],
    [7_200_000, '2h 0m'],
  ])('%i ms -> %s', (ms, want) => {
    expect(durationText(ms, t)).toBe(want);
  });
});

describe('segments and folding', () => {
  it('joins work items, skips empty finished messages, keeps an empty one in progress', () => {
    const items = [
      item('user_message', { text: 'hi' }),
      item('reasoning'),
      item('command'),
      item('agent_message', { text: '' }),
      item('agent_message', { text: 'between' }),
      item('subagent', { action: 'spawn' }),
      item('subagent', { action: 'list' }),
      item('agent_message', { text: '', status: 'in_progress' }),
    ];
    expect(segmentItems(items).map((s) => `${s.kind}:${s.items.length}`)).toEqual(['user:1', 'work:2', 'message:1', 'inline:1', 'work:1', 'message:1']);
  });

  it('folds messages between work segments but not the answer or an artifact card', () => {
    const segs = segmentItems([
      item('user_message'),
      item('command'),
      item('agent_message', { text: 'mid' }),
      item('artifact', { path: '/a.html' }),
      item('command'),
      item('agent_message', { text: 'answer' }),
    ]);
    const plan = foldPlan(segs, { fold: true, running: false, hasUsage: true });
    expect(plan.applies).toBe(true);
    expect(plan.folded).toEqual([false, true, true, false, true, false]);
  });

  it('applies to a turn with only a user message and usage; not without usage', () => {
    const segs = segmentItems([item('user_message')]);
    expect(foldPlan(segs, { fold: true, running: false, hasUsage: true }).applies).toBe(true);
    expect(foldPlan(segs, { fold: true, running: false, hasUsage: false }).applies).toBe(false);
    expect(foldPlan(segs, { fold: false, running: true, hasUsage: true }).applies).toBe(false);
  });

  it('keeps one artifact per path at the first place with the newest content', () => {
    const a1 = item('artifact', { path: '/r.md', title: 'v1' });
    const mid = item('command');
    const a2 = item('artifact', { path: '/r.md', title: 'v2' });
    const out = foldArtifacts([a1, mid, a2], false);
    expect(out.map((i) => i.type)).toEqual(['artifact', 'command']);
    expect(out[0]).toMatchObject({ id: a1.id, version: a2.id, title: 'v2', status: 'completed' });
    const items = [a1];
    expect(
      foldArtifacts(
        items.filter((i) => i.type !== 'artifact'),
        false,
      ),
    ).toEqual([]);
  });

  it('shows an unfinished prepare as failed once the turn ended', () => {
    const prep = item('artifact', { path: '/x', action: 'prepare', status: 'completed' });
    expect(foldArtifacts([prep], false)[0].status).toBe('failed');
    expect(foldArtifacts([prep], true)[0].status).toBe('completed');
    const live = { ...prep, status: 'in_progress' as const };
    expect(foldArtifacts([live], false)[0].status).toBe('in_progress');
  });
});

describe('live activity', () => {
  it.each<[string, FlowItem[], string]>([
    ['nothing', [], 'working'],
    ['user message', [item('user_message')], 'working'],
    ['reasoning', [item('user_message'), item('reasoning')], 'thinking'],
    ['page read', [item('web_search', { action: 'open_page' })], 'reading'],
    ['search', [item('web_search', { action: '' })], 'searching'],
    ['empty finished message', [item('command'), item('agent_message', { text: '' })], 'working'],
    ['message in progress', [item('agent_message', { status: 'in_progress' })], 'writing'],
    ['artifact prepare', [item('artifact', { action: 'prepare' })], 'creating'],
    ['finished artifact', [item('command'), item('artifact', { action: 'create' })], 'working'],
    ['unknown type is skipped', [item('file_change'), item('mystery')], 'editing'],
  ])('%s', (_n, items, want) => {
    expect(liveActivity(items)).toBe(want);
  });
});

it('counts added and removed lines without the file headers', () => {
  expect(diffStats(['--- a/x\n+++ b/x\n@@ -1,2 +1,2 @@\n-old\n+new\n+more\n same', undefined])).toEqual({ added: 2, removed: 1 });
});

import { render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { Item, ThreadView } from '../client-core/records';
import { catalogs, makeTranslate } from '../locales/i18n';
import { activityCaption, activityRows, cut, seedHash } from './activity';
import { ActivityAnimation } from './ActivityAnimation';
import { AgentAvatar } from './AgentAvatar';
import { avatarLook, displayName, fnv1a } from './avatar';

describe('avatar', () => {
  test('FNV-1a 32 of known texts', () => {
    expect(fnv1a('a')).toBe(0xe40c292c);
    expect(fnv1a('agent')).toBe(1340600742);
  });

  test('an empty name, blanks and Agent give the same avatar; other names differ somewhere', () => {
    expect(avatarLook('')).toEqual(avatarLook('Agent'));
    expect(avatarLook('  ')).toEqual(avatarLook(' agent '));
    const looks = new Set(['alpha', 'beta', 'gamma', 'delta', 'code-reviewer_2'].map((n) => JSON.stringify(avatarLook(n))));
    expect(looks.size).toBeGreaterThan(1);
  });

  test.each([
    ['code-reviewer_2', 'Code reviewer 2'],
    ['__tester--a', 'Tester a'],
    ['', ''],
  ])('%j is displayed as %j', (name, want) => {
    expect(displayName(name)).toBe(want);
  });

  test('draws n petals and a unique gradient per instance', () => {
    const { container } = render(
      <>
        <AgentAvatar name="alpha" />
        <AgentAvatar name="alpha" running />
      </>,
    );
    const svgs = container.querySelectorAll('svg');
    const ids = [...container.querySelectorAll('linearGradient')].map((g) => g.id);
    expect(new Set(ids).size).toBe(2);
    expect(svgs[0].querySelectorAll('.pm-avatar-petal')).toHaveLength(avatarLook('alpha').petals);
    expect(svgs[1].querySelector('.pm-avatar-halo')).not.toBeNull();
    expect(svgs[0].querySelector('.pm-avatar-halo')).toBeNull();
  });
});

describe('activity rows', () => {
  test('the same seed draws the same rows, pinned to an independent computation', () => {
    expect(seedHash('thread-1')).toBe(-540613204);
    const rows = activityRows('thread-1');
    expect(rows).toHaveLength(48);
    expect(rows.slice(0, 4)).toEqual([
      {
        indent: 0,
        tokens: [
          { w: 46, tone: 0 },
          { w: 21, tone: 2 },
        ],
      },
      { indent: 0, tokens: [{ w: 22, tone: 4 }] },
      {
        indent: 0,
        tokens: [
          { w: 20, tone: 4 },
          { w: 31, tone: 4 },
          { w: 27, tone: 1 },
          { w: 51, tone: 2 },
        ],
      },
      { indent: 0, tokens: [] },
    ]);
    expect(activityRows('thread-1')).toEqual(rows);
    expect(activityRows('thread-2')).not.toEqual(rows);
  });
});

describe('activity caption', () => {
  const view = (items: Item[], status: 'running' | 'completed' = 'running'): ThreadView => ({
    thread: { id: 'th' },
    turns: [{ turn: { id: 't', status }, items, lastSeq: 1 }],
  });
  const item = (type: string, extra: Record<string, unknown> = {}): Item => ({ id: type, type, status: 'in_progress', ...extra }) as Item;
  const t = makeTranslate(catalogs.en, catalogs.en);

  test('no running turn: no caption; nothing in progress: weaving', () => {
    expect(activityCaption(view([item('command')], 'completed'))).toBeUndefined();
    const c = activityCaption(view([item('command', { status: 'completed' })]));
    expect(c).toEqual({ key: 'weaving' });
    expect(t(`agent.vusk.${c!.key}`)).toBe('Agent is working');
  });

  test('an artifact in progress is skipped for the older command', () => {
    const c = activityCaption(view([item('command', { command: 'npm test' }), item('artifact')]));
    expect(c).toEqual({ key: 'running', vars: { cmd: 'npm test' }, target: 'npm test' });
  });

  test.each<[string, Item, object]>([
    ['a long command cut to 39 + …', item('command', { command: 'x'.repeat(50) }), { key: 'running', vars: { cmd: 'x'.repeat(39) + '…' }, target: 'x'.repeat(50) }],
    ['a file edit by its last segment', item('file_change', { changes: [{ path: 'src/app/page.tsx' }] }), { key: 'editing', vars: { path: 'page.tsx' }, target: 'src/app/page.tsx' }],
    ['a search', item('web_search', { action: 'search', query: 'vite  config' }), { key: 'searching', vars: { q: 'vite config' } }],
    ['a page read', item('web_search', { action: 'open_page', url: 'https://example.test/a' }), { key: 'reading', vars: { page: 'https://example.test/a' } }],
    ['reasoning', item('reasoning'), { key: 'thinking' }],
    ['a reply', item('agent_message'), { key: 'writing' }],
    ['sub-agents', item('subagent'), { key: 'delegating' }],
    ['memory', item('memory'), { key: 'memory' }],
    ['compaction', item('compaction'), { key: 'compacting' }],
  ])('%s', (_, it, want) => {
    expect(activityCaption(view([it]))).toEqual(want);
  });

  test('cutting collapses white space and counts code points', () => {
    expect(cut('  a \n\t b  ', 10)).toBe('a b');
    expect(cut('😀😀😀😀', 3)).toBe('😀😀…');
  });
});

describe('activity elapsed time', () => {
  // The caption reads the clock: a fixed one, so a slow render counts no extra second.
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(Date.UTC(2026, 0, 2, 3, 4, 5, 678));
  });
  afterEach(() => vi.useRealTimers());

  test.each<[string, number, string]>([
    ['just started', 300, 'Running ls 1s'],
    ['1.6 s in', 1600, 'Running ls 2s'],
    ['61 s in', 61_000, 'Running ls 1m 1s'],
  ])("%s: the caption counts as the turn's header does", (_, elapsed, want) => {
    const since = Date.now() - elapsed;
    const { container } = render(<ActivityAnimation seed="s" activity={{ key: 'running', vars: { cmd: 'ls' } }} since={since} />);
    expect(container.querySelector('.pm-vusk-caption')?.textContent).toBe(want);
  });
});

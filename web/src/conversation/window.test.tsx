import { act, fireEvent, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Item, TurnEntry } from '../client-core/records';
import { ThreadView } from './ThreadView';
import { createTurnWindow } from './turnWindow';
import { FakeIntersectionObserver, FakeResizeObserver } from '../lib/fakeObservers';

const frames: Array<() => void> = [];
beforeEach(() => {
  FakeIntersectionObserver.all = [];
  FakeResizeObserver.all = [];
  vi.stubGlobal('IntersectionObserver', FakeIntersectionObserver);
  vi.stubGlobal('ResizeObserver', FakeResizeObserver);
  vi.stubGlobal('requestAnimationFrame', (fn: () => void) => frames.push(fn));
  vi.stubGlobal('cancelAnimationFrame', () => {});
});
afterEach(() => {
  frames.length = 0;
  vi.unstubAllGlobals();
});

const at = '2026-01-01T00:00:00Z';
function entry(i: number, status: 'completed' | 'running' = 'completed'): TurnEntry {
  const items: Item[] = [
    { id: `u${i}`, type: 'user_message', status: 'completed', text: `Question ${i}` },
    { id: `c${i}`, type: 'command', status: status === 'running' ? 'in_progress' : 'completed', command: `make step${i}`, output: `built ${i}` },
    { id: `a${i}`, type: 'agent_message', status: status === 'running' ? 'in_progress' : 'completed', text: `Answer ${i}` },
  ];
  return { turn: { id: `t${i}`, status, created_at: at, ...(status === 'completed' ? { completed_at: '2026-01-01T00:00:03Z' } : {}) }, items, lastSeq: i };
}

const turnWindow = () => FakeIntersectionObserver.all.find((o) => o.options.root)!;
const sections = (c: HTMLElement) => [...c.querySelectorAll<HTMLElement>('[data-testid=turn]')];

/** Renders a thread of n turns, all of them filled in and measured (120 px each). */
function thread(n: number, running = false) {
  const turns = Array.from({ length: n }, (_, i) => entry(i, running && i === n - 1 ? 'running' : 'completed'));
  const r = render(<ThreadView view={{ thread: { id: 'th' }, turns }} />);
  for (let i = 0; i < 100 && sections(r.container).length < n; i++) act(() => frames.splice(0).forEach((f) => f()));
  const all = sections(r.container);
  expect(all).toHaveLength(n);
  // The order of the turns, kept before any turn is a spacer.
  const order = new Map(all.map((s, i) => [s, i]));
  act(() => FakeResizeObserver.all.forEach((o) => o.resize(new Map(all.map((s) => [s, 120])))));
  /** The engine's report: the turns from `from` on are near the viewport. */
  const scrollTo = (from: number) => act(() => all.forEach((s) => turnWindow().report(s, order.get(s)! >= from)));
  return { ...r, all, scrollTo, turns };
}

const rendered = (all: HTMLElement[]) => all.map((s) => (s.querySelector('[data-testid=user-message]') ? 1 : 0)).join('');

describe('the window of a long thread', () => {
  it('renders only the turns near the viewport and the newest ones; the others keep their height', () => {
    const { all, scrollTo } = thread(12);
    scrollTo(6);
    expect(rendered(all)).toBe('000000111111');
    // Spaced out, not removed: each keeps its height and its status.
    expect(all[0].dataset.spaced).toBe('true');
    expect(all[0].style.height).toBe('120px');
    expect(all[0].dataset.status).toBe('completed');
    // The last three stay rendered even when the engine says they are far.
    scrollTo(12);
    expect(rendered(all)).toBe('000000000111');
  });

  it('renders a turn again with its content and what the reader opened when it comes back near', () => {
    const { all, scrollTo } = thread(12);
    scrollTo(0);
    // The reader opens the fold of turn 2 and its command row.
    fireEvent.click(all[2].querySelector('[data-testid=fold-header]')!);
    fireEvent.click(all[2].querySelector('[data-testid=command] button')!);
    expect(all[2].querySelector('[data-testid=command]')).toHaveAttribute('data-open', 'true');
    scrollTo(9);
    expect(all[2].querySelector('[data-testid=user-message]')).toBeNull();
    scrollTo(0);
    expect(all[2]).toHaveTextContent('Question 2');
    expect(all[2]).toHaveTextContent('Answer 2');
    expect(all[2].querySelector('[data-testid=fold-header]')).toHaveAttribute('aria-expanded', 'true');
    expect(all[2].querySelector('[data-testid=command]')).toHaveAttribute('data-open', 'true');
    // A turn the reader never opened comes back folded.
    expect(all[3].querySelector('[data-testid=fold-header]')).toHaveAttribute('aria-expanded', 'false');
  });

  it('spaces a turn out at its height of the moment when it stops being one of the newest', () => {
    const { all, scrollTo, turns, rerender } = thread(12);
    scrollTo(12);
    act(() => FakeResizeObserver.all.forEach((o) => o.resize(new Map([[all[9], 200]]))));
    rerender(<ThreadView view={{ thread: { id: 'th' }, turns: [...turns, entry(12)] }} />);
    for (let i = 0; i < 10 && frames.length; i++) act(() => frames.splice(0).forEach((f) => f()));
    expect(all[9].dataset.spaced).toBe('true');
    expect(all[9].style.height).toBe('200px');
  });

  it('shows a new turn at once and leaves every turn already there in place', () => {
    const { all, scrollTo, turns, rerender, container } = thread(12);
    scrollTo(6);
    const moves = new MutationObserver(() => {});
    moves.observe(all[0].parentElement!, { childList: true });
    rerender(<ThreadView view={{ thread: { id: 'th' }, turns: [...turns, entry(12)] }} />);
    expect(sections(container)).toHaveLength(13);
    for (let i = 0; i < 10 && frames.length; i++) act(() => frames.splice(0).forEach((f) => f()));
    expect(sections(container).slice(0, 12)).toEqual(all);
    // Added to, never taken from: no turn left the thread for a frame to be rendered again.
    const records = moves.takeRecords();
    expect(records.flatMap((r) => [...r.removedNodes])).toEqual([]);
    expect(records.flatMap((r) => [...r.addedNodes])).toHaveLength(1);
    expect(all[0].dataset.spaced).toBe('true');
  });

  it('keeps the running turn rendered however far it is', () => {
    const { all, scrollTo } = thread(12, true);
    scrollTo(12);
    expect(all[11].dataset.status).toBe('running');
    expect(rendered(all)).toBe('000000000111');
    expect(all[11]).toHaveTextContent('Question 11');
  });
});

// The reader's place: when turns above the one at the top of the view
// change height, the view moves by as much; while it follows the bottom it
// does not.
describe('holding the reader in place', () => {
  function setup(following: boolean) {
    const root = document.createElement('div');
    const column = document.createElement('div');
    root.append(column);
    const heights = [100, 100, 100, 100];
    const turns = heights.map(() => column.appendChild(document.createElement('section')));
    document.body.append(root);
    let scrollTop = 250;
    const top = (i: number) => heights.slice(0, i).reduce((a, b) => a + b, 0) - scrollTop;
    root.getBoundingClientRect = () => ({ top: 0, bottom: 400, height: 400 }) as DOMRect;
    turns.forEach((t, i) => (t.getBoundingClientRect = () => ({ top: top(i), bottom: top(i) + heights[i], height: heights[i] }) as DOMRect));
    const shifts: number[] = [];
    const win = createTurnWindow(() => root, {
      following: () => following,
      shift: (dy) => {
        shifts.push(dy);
        scrollTop += dy;
      },
    })!;
    turns.forEach((t) => win.observe(t, () => {}));
    const ro = FakeResizeObserver.all[0];
    ro.resize(new Map(turns.map((t) => [t, 100])));
    // scrolledFirst: the engine reports a scroll after the turn has its new
    // height and before the resize (as WebKit does after a jump: its scroll
    // event comes in the frame whose layout has the turn's new height).
    const resize = (i: number, h: number, scrolledFirst = false) => {
      heights[i] = h;
      if (scrolledFirst) root.dispatchEvent(new Event('scroll'));
      ro.resize(new Map([[turns[i], h]]));
    };
    return { resize, shifts, cleanup: () => root.remove() };
  }

  it.each([
    // The view's top is in turn 2 (scrolled 250 px).
    ['a turn above the view grows', false, 0, 160, false, [60]],
    ['a turn above the view shrinks', false, 1, 70, false, [-30]],
    ['the turn at the top of the view grows (its end moves)', false, 2, 300, false, []],
    ['a turn below grows', false, 3, 500, false, []],
    ['a turn above grows while following the bottom', true, 0, 160, false, []],
    ['a turn above shrinks, reported after a scroll', false, 1, 70, true, [-30]],
    ['a turn above grows past the top of the view, reported after a scroll', false, 1, 400, true, [300]],
  ] as const)('%s', (_name, following, turn, height, scrolledFirst, want) => {
    const { resize, shifts, cleanup } = setup(following);
    resize(turn, height, scrolledFirst);
    expect(shifts).toEqual(want);
    cleanup();
  });
});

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
  /** Four turns of 100 px in a view of 400 px scrolled to `from`. */
  function setup(following: boolean, from = 250) {
    const root = document.createElement('div');
    const column = document.createElement('div');
    root.append(column);
    const heights = [100, 100, 100, 100];
    const turns = heights.map(() => column.appendChild(document.createElement('section')));
    document.body.append(root);
    let scrollTop = from;
    Object.defineProperty(root, 'scrollTop', { get: () => scrollTop });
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
    const ro = FakeResizeObserver.all[FakeResizeObserver.all.length - 1];
    ro.resize(new Map(turns.map((t) => [t, 100])));
    // What the engine does, step by step: it lays out a new height (a
    // change the page made, or one it did not, such as an image loaded)
    // before the resize is reported, and a scroll event may come between.
    const layOut = (i: number, h: number) => (heights[i] = h);
    const mutate = async (i: number, h: number) => {
      layOut(i, h);
      const inside = turns[i].firstElementChild ?? turns[i].appendChild(document.createElement('p'));
      inside.setAttribute('data-h', String(h)); // a change inside the turn, as rendering makes
      await Promise.resolve(); // the page's change is observed after its task
    };
    const report = (i: number) => ro.resize(new Map([[turns[i], heights[i]]]));
    const scrolled = () => root.dispatchEvent(new Event('scroll'));
    const jump = (to: number) => (scrollTop = to);
    return { layOut, mutate, report, scrolled, jump, shifts, cleanup: () => root.remove() };
  }

  it.each([
    // The view's top is in turn 2 (scrolled 250 px).
    ['a turn above the view grows', false, 0, 160, [60]],
    ['a turn above the view shrinks', false, 1, 70, [-30]],
    ['the turn at the top of the view grows (its end moves)', false, 2, 300, []],
    ['a turn below grows', false, 3, 500, []],
    ['a turn above grows while following the bottom', true, 0, 160, []],
  ] as const)('%s', async (_name, following, turn, height, want) => {
    // Seen at once when the page changed it, else when the engine reports it.
    for (const how of ['page', 'engine'] as const) {
      const { layOut, mutate, report, shifts, cleanup } = setup(following);
      if (how === 'page') await mutate(turn, height);
      else layOut(turn, height);
      report(turn);
      expect(shifts, how).toEqual(want);
      cleanup();
    }
  });

  // A jump's scroll event comes in the next frame, whose layout already has
  // the changes made since: whether the reader's place was before a change
  // or after it is known from when the page made the change.
  it.each([
    // From 250 (the top in turn 2) to 150 (in turn 1; turn 0 is wholly above).
    ['a turn above grows after a jump and before its scroll event', 0, 160, [60]],
    ['a turn above shrinks after a jump and before its scroll event', 0, 70, [-30]],
    ['a turn above grows past the top of the view after a jump', 0, 300, [200]],
  ] as const)('%s', async (_name, turn, height, want) => {
    const { mutate, report, scrolled, jump, shifts, cleanup } = setup(false);
    jump(150);
    await mutate(turn, height);
    scrolled();
    report(turn);
    expect(shifts).toEqual(want);
    cleanup();
  });

  it('a turn at the top grows, then the reader jumps past it before the change is reported: the view stays where the jump put it', async () => {
    const { mutate, report, scrolled, jump, shifts, cleanup } = setup(false, 50);
    await mutate(0, 340);
    jump(600);
    scrolled();
    report(0);
    expect(shifts).toEqual([]);
    cleanup();
  });

  // The scroll event of a move of ours comes in a later frame, whose layout
  // may already have the next change: that change still moves the view.
  it('a turn above grows after a move of ours and before that move is reported as a scroll', () => {
    const { layOut, report, scrolled, shifts, cleanup } = setup(false);
    layOut(0, 160);
    report(0);
    layOut(1, 140);
    scrolled();
    report(1);
    expect(shifts).toEqual([60, 40]);
    cleanup();
  });
});

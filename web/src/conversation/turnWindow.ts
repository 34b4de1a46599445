// Windowing of a thread's turns: finished turns far out of view are
// replaced by a spacer of their last measured height and rendered again
// when they come near the viewport, so a long chat keeps only what is near
// the reader. One observer of each kind for the whole thread:
// - an IntersectionObserver with a margin of two screens each way reports
//   which turns are near;
// - a ResizeObserver keeps each turn's height and holds the reader's place:
//   when turns above the one at the top of the viewport change height (one
//   rendered again, text upgraded to Markdown), the view moves by as much,
//   unless it follows the bottom. The place is the turn at the top, its
//   offset and the scroll position it was taken at, taken at each scroll of
//   the reader and after each move of ours (not at that move's own scroll
//   event, which comes a frame later).
// - a MutationObserver measures the turns right after each change of the
//   page, before the reader can scroll again: a scroll event comes in the
//   next frame, whose layout has every change made since, so the change and
//   the scroll would be in one report and it would not tell whether the
//   reader's place was before the change or after it. A change found while
//   the view is still where the place was taken moves the view by as much
//   as the place moved; one found after the reader scrolled (a jump whose
//   event has not come yet) moves it by the changes of the turns that were
//   wholly above the view, each against its last height.
// The engine's own scroll anchoring is off on the scroller (WebKitGTK has
// none), so that this is the only one. Turns are laid out whole (no
// `content-visibility`): WebKit reports a skipped turn at its placeholder
// size while the layout keeps the size it last had, and a move made from
// such reports put the view a whole turn off its place.
import { createContext } from 'react';

/** How far from the viewport a turn is still rendered. */
export const NEAR_MARGIN = '200% 0px';

export interface Scroller {
  /** True while the view follows the bottom (then nothing needs holding). */
  following(): boolean;
  /** Moves the view by dy pixels as if content had not moved. */
  shift(dy: number): void;
}

export interface TurnWindow {
  /**
   * Reports 0 when el comes near the viewport, and its last measured height
   * when it goes far from it and each time that height changes while far.
   */
  observe(el: Element, onFar: (height: number) => void): () => void;
  disconnect(): void;
}

export const TurnWindowContext = createContext<TurnWindow | null>(null);

/**
 * The window of the turns in root's first child; none (every turn stays
 * rendered) where the observers do not exist.
 */
export function createTurnWindow(root: () => HTMLElement | null, scroller: Scroller): TurnWindow | null {
  if (typeof IntersectionObserver !== 'function' || typeof ResizeObserver !== 'function' || typeof MutationObserver !== 'function') return null;
  const listeners = new Map<Element, (height: number) => void>();
  const heights = new Map<Element, number>();
  const far = new Set<Element>();
  let io: IntersectionObserver | null = null;
  let ro: ResizeObserver | null = null;
  let mo: MutationObserver | null = null;
  let scrollEl: HTMLElement | null = null;
  /** The element at the top of the viewport, its offset from it, and the scroll position then. */
  let anchor: { el: Element; top: number; at: number } | null = null;
  /** Where the last move of ours left the view: its scroll event is no reader's scroll. */
  let moved: number | null = null;

  const findAnchor = () => {
    const r = scrollEl;
    const kids = r?.firstElementChild?.children;
    if (!r || !kids?.length) return (anchor = null);
    const top = r.getBoundingClientRect().top;
    let lo = 0;
    let hi = kids.length - 1;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (kids[mid].getBoundingClientRect().bottom > top) hi = mid;
      else lo = mid + 1;
    }
    return (anchor = { el: kids[lo], top: kids[lo].getBoundingClientRect().top - top, at: r.scrollTop });
  };
  const onScroll = () => {
    const ours = moved !== null && scrollEl?.scrollTop === moved;
    moved = null;
    if (!ours) findAnchor();
  };

  /** The move that holds the place, from the changes of the turns that were wholly above the view. */
  const movedAbove = (r: HTMLElement, changed: { el: Element; by: number }[]) => {
    // In the order of the page: where each turn ended before the changes
    // is where it ends now less its own change and those above it.
    changed.sort((a, b) => (a.el.compareDocumentPosition(b.el) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1));
    const top = r.getBoundingClientRect().top;
    let above = 0;
    let dy = 0;
    for (const c of changed) {
      above += c.by;
      if (c.el.getBoundingClientRect().bottom - above <= top + 0.5) dy += c.by;
    }
    return dy;
  };

  /** Keeps el's new height h, and adds it to changed if it changed. */
  const note = (el: Element, h: number, changed: { el: Element; by: number }[]) => {
    const was = heights.get(el);
    if (h === was) return;
    heights.set(el, h);
    if (far.has(el)) listeners.get(el)?.(h);
    if (was !== undefined && el.isConnected) changed.push({ el, by: h - was });
  };

  /** Moves the view so that the reader's place holds against the changes just found. */
  const hold = (r: HTMLElement, changed: { el: Element; by: number }[]) => {
    const a = anchor;
    if (!scroller.following() && a) {
      let dy = 0;
      if (r.scrollTop !== a.at) dy = movedAbove(r, changed);
      else if (a.el.isConnected) dy = a.el.getBoundingClientRect().top - r.getBoundingClientRect().top - a.top;
      if (Math.abs(dy) >= 0.5) {
        scroller.shift(dy);
        moved = r.scrollTop;
      }
    }
    findAnchor();
  };

  const start = (): boolean => {
    if (io) return true;
    const r = root();
    if (!r) return false;
    scrollEl = r;
    io = new IntersectionObserver(
      (entries) => {
        for (const e of entries) {
          if (!heights.has(e.target)) heights.set(e.target, e.boundingClientRect.height);
          if (e.isIntersecting) far.delete(e.target);
          else far.add(e.target);
          listeners.get(e.target)?.(e.isIntersecting ? 0 : heights.get(e.target)!);
        }
      },
      { root: r, rootMargin: NEAR_MARGIN },
    );
    ro = new ResizeObserver((entries) => {
      const changed: { el: Element; by: number }[] = [];
      for (const e of entries) note(e.target, e.borderBoxSize?.[0]?.blockSize ?? e.contentRect.height, changed);
      hold(r, changed);
    });
    mo = new MutationObserver((records) => {
      if (scroller.following()) return;
      // Only a turn that changed inside can have changed its height.
      const column = r.firstElementChild;
      const touched = new Set<Element>();
      for (const m of records) {
        let n: Node | null = m.target;
        while (n && n.parentNode !== column) n = n.parentNode;
        if (n instanceof Element && heights.has(n)) touched.add(n);
      }
      const changed: { el: Element; by: number }[] = [];
      for (const el of touched) note(el, el.getBoundingClientRect().height, changed);
      if (changed.length) hold(r, changed);
    });
    mo.observe(r, { childList: true, subtree: true, characterData: true, attributes: true });
    r.addEventListener('scroll', onScroll, { passive: true });
    return true;
  };

  return {
    observe(el, onFar) {
      if (!start()) return () => {};
      listeners.set(el, onFar);
      io!.observe(el);
      ro!.observe(el);
      return () => {
        listeners.delete(el);
        heights.delete(el);
        far.delete(el);
        io?.unobserve(el);
        ro?.unobserve(el);
        if (anchor?.el === el) anchor = null;
      };
    },
    disconnect() {
      io?.disconnect();
      ro?.disconnect();
      mo?.disconnect();
      scrollEl?.removeEventListener('scroll', onScroll);
      io = ro = mo = null;
      listeners.clear();
      heights.clear();
      far.clear();
      anchor = null;
    },
  };
}

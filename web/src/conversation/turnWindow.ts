// Windowing of a thread's turns: finished turns far out of view are
// replaced by a spacer of their last measured height and rendered again
// when they come near the viewport, so a long chat keeps only what is near
// the reader. One observer of each kind for the whole thread:
// - an IntersectionObserver with a margin of two screens each way reports
//   which turns are near;
// - a ResizeObserver keeps each turn's height and holds the reader's place:
//   when turns above the one at the top of the viewport change height (one
//   rendered again, text upgraded to Markdown), the view moves by as much,
//   unless it follows the bottom. The place is the turn at the top and its
//   offset, taken at each scroll and after each move. A scroll reported
//   after a change and before its resize (WebKit reports a jump's scroll in
//   the frame whose layout already has the new heights) gives a place with
//   the change in it: then the move is the sum of the changes of the turns
//   that were wholly above the view, each against its last height. The
//   engine's own scroll anchoring is off on the scroller (WebKitGTK has
//   none), so that this is the only one. Turns are laid out whole (no
//   `content-visibility`): WebKit reports a skipped turn at its placeholder
//   size while the layout keeps the size it last had, and a move made from
//   such reports put the view a whole turn off its place.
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
  if (typeof IntersectionObserver !== 'function' || typeof ResizeObserver !== 'function') return null;
  const listeners = new Map<Element, (height: number) => void>();
  const heights = new Map<Element, number>();
  const far = new Set<Element>();
  let io: IntersectionObserver | null = null;
  let ro: ResizeObserver | null = null;
  let scrollEl: HTMLElement | null = null;
  /** The element at the top of the viewport and its offset from it. */
  let anchor: { el: Element; top: number } | null = null;
  /** A scroll came since the last resize report: the anchor may hold changes not reported yet. */
  let scrolled = false;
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
    return (anchor = { el: kids[lo], top: kids[lo].getBoundingClientRect().top - top });
  };
  const onScroll = () => {
    findAnchor();
    if (moved === null || scrollEl?.scrollTop !== moved) scrolled = true;
    moved = null;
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
      for (const e of entries) {
        const h = e.borderBoxSize?.[0]?.blockSize ?? e.contentRect.height;
        const was = heights.get(e.target);
        heights.set(e.target, h);
        if (far.has(e.target)) listeners.get(e.target)?.(h);
        if (was !== undefined && h !== was && e.target.isConnected) changed.push({ el: e.target, by: h - was });
      }
      const a = anchor;
      if (!scroller.following()) {
        let dy = 0;
        if (scrolled) dy = changed.length ? movedAbove(r, changed) : 0;
        else if (a?.el.isConnected) dy = a.el.getBoundingClientRect().top - r.getBoundingClientRect().top - a.top;
        if (Math.abs(dy) >= 0.5) {
          scroller.shift(dy);
          moved = r.scrollTop;
        }
      }
      scrolled = false;
      findAnchor();
    });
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
      scrollEl?.removeEventListener('scroll', onScroll);
      io = ro = null;
      listeners.clear();
      heights.clear();
      far.clear();
      anchor = null;
    },
  };
}

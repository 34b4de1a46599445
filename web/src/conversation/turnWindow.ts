// Windowing of a thread's turns: finished turns far out of view are
// replaced by a spacer of their last measured height and rendered again
// when they come near the viewport, so a long chat keeps only what is near
// the reader. One observer of each kind for the whole thread:
// - an IntersectionObserver with a margin of two screens each way reports
//   which turns are near;
// - a ResizeObserver keeps each turn's height and holds the reader's place:
//   when turns above the one at the top of the viewport change height (one
//   rendered again, text upgraded to Markdown), the view moves by as much,
//   unless it follows the bottom. The engine's own scroll anchoring is off
//   on the scroller (WebKitGTK has none), so that this is the only one.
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
  const onScroll = () => findAnchor();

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
      for (const e of entries) {
        const h = e.borderBoxSize?.[0]?.blockSize ?? e.contentRect.height;
        heights.set(e.target, h);
        if (far.has(e.target)) listeners.get(e.target)?.(h);
      }
      const a = anchor;
      if (a?.el.isConnected && !scroller.following()) {
        const dy = a.el.getBoundingClientRect().top - r.getBoundingClientRect().top - a.top;
        if (Math.abs(dy) >= 0.5) scroller.shift(dy);
      }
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

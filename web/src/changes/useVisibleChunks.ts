// Which chunks of a diff table are near the visible part of the area it
// scrolls in, observed against that area.
import { createContext, useContext, useLayoutEffect, useRef, useState } from 'react';

/** How far beyond the visible area chunks are rendered. */
const MARGIN = '1200px 0px';

/** The area the diffs scroll in, when a parent knows it (the changes tab). */
export const DiffScrollRoot = createContext<React.RefObject<HTMLElement | null> | null>(null);

/** The visible chunks of a table: observed against its scrolling ancestor. */
export function useVisibleChunks(table: React.RefObject<HTMLTableElement | null>, count: number, heights: React.RefObject<Map<number, number>>): ReadonlySet<number> | null {
  const observe = typeof IntersectionObserver !== 'undefined';
  const [visible, setVisible] = useState<ReadonlySet<number>>(() => new Set());
  const given = useContext(DiffScrollRoot);
  const found = useRef<HTMLElement | null | undefined>(undefined);
  useLayoutEffect(() => {
    const el = table.current;
    if (!observe || !el) return;
    // Looked up once: reading the layout of every ancestor again would cost each re-render.
    if (!given?.current && found.current === undefined) found.current = scrollParent(el);
    const root = given?.current ?? found.current ?? null;
    const io = new IntersectionObserver(
      (entries) => {
        setVisible((cur) => {
          const next = new Set(cur);
          for (const e of entries) {
            const i = Number((e.target as HTMLElement).dataset.chunk);
            if (e.isIntersecting) next.add(i);
            else {
              // Leaving: keep its measured height for the empty row in its place.
              if (e.boundingClientRect.height > 0) heights.current.set(i, e.boundingClientRect.height);
              next.delete(i);
            }
          }
          return next.size === cur.size && [...next].every((i) => cur.has(i)) ? cur : next;
        });
      },
      { root, rootMargin: MARGIN },
    );
    for (const body of el.querySelectorAll<HTMLElement>('tbody[data-chunk]')) io.observe(body);
    return () => io.disconnect();
  }, [table, count, observe, heights, given]);
  return observe ? visible : null;
}

/** The nearest ancestor that scrolls vertically (one that only scrolls sideways does not count); none: the window. */
function scrollParent(el: HTMLElement): HTMLElement | null {
  for (let p = el.parentElement; p; p = p.parentElement) {
    const o = getComputedStyle(p).overflowY;
    if ((o === 'auto' || o === 'scroll') && p.scrollHeight > p.clientHeight) return p;
  }
  return null;
}

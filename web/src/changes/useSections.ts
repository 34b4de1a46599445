// The file sections of the changes tab: which are collapsed, the focus asked
// for from the conversation or the files panel, scrolling to a section, and
// the active path (the section nearest the top among those in the upper 30 %).
import { useEffect, useLayoutEffect, useRef, useState, type RefObject } from 'react';
import { matchFocus } from './sources';

export interface SectionFocus {
  path: string;
  n: number;
}

/** The element's width, followed as it resizes. */
export function useElementWidth(ref: RefObject<HTMLElement | null>): number {
  const [width, setWidth] = useState(0);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const measure = () => setWidth(el.clientWidth);
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [ref]);
  return width;
}

export function useCollapsed(files: readonly { path: string }[]) {
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(new Set());
  const allCollapsed = files.length > 0 && files.every((f) => collapsed.has(f.path));
  const toggle = (path: string, open?: boolean) =>
    setCollapsed((s) => {
      const n = new Set(s);
      const willOpen = open ?? n.has(path);
      if (willOpen) n.delete(path);
      else n.add(path);
      return n;
    });
  const toggleAll = () => setCollapsed(allCollapsed ? new Set() : new Set(files.map((f) => f.path)));
  return { collapsed, allCollapsed, toggle, toggleAll };
}

export function useSectionScroll(files: readonly { path: string }[], focus: SectionFocus | undefined, expand: (path: string) => void) {
  const scroller = useRef<HTMLDivElement>(null);
  const sections = useRef(new Map<string, HTMLElement>());
  const handled = useRef<number | undefined>(undefined);
  useEffect(() => {
    if (!focus || focus.n === handled.current) return;
    const path = matchFocus(files, focus.path);
    if (!path) return;
    handled.current = focus.n;
    expand(path);
    requestAnimationFrame(() => scrollTo(path, 'auto'));
  });
  const scrollTo = (path: string, behavior: ScrollBehavior) => {
    const el = sections.current.get(path);
    const box = scroller.current;
    if (!el || !box) return;
    box.scrollTo({ top: el.getBoundingClientRect().top - box.getBoundingClientRect().top + box.scrollTop, behavior });
  };

  const [active, setActive] = useState<string | undefined>();
  const onScroll = () => {
    const box = scroller.current;
    if (!box) return;
    const top = box.getBoundingClientRect().top;
    const limit = top + box.clientHeight * 0.3;
    let best: string | undefined;
    let bestDist = Infinity;
    for (const [path, el] of sections.current) {
      const r = el.getBoundingClientRect();
      if (r.bottom <= top || r.top >= limit) continue;
      const d = Math.abs(r.top - top);
      if (d < bestDist) {
        bestDist = d;
        best = path;
      }
    }
    if (best !== active) setActive(best);
  };
  /** The ref callback of a section's element. */
  const refOf = (path: string) => (el: HTMLElement | null) => {
    if (el) sections.current.set(path, el);
    else sections.current.delete(path);
  };
  return { scroller, scrollTo, active, onScroll, refOf };
}

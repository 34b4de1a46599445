// The message box grows with its text up to 240 px, then scrolls; once it
// is taller than one line (44 px) the composer stacks its buttons under the
// text, until the box is empty again.
import { useCallback, useEffect, useLayoutEffect, useState, type RefObject } from 'react';

export function useAutoGrow(box: RefObject<HTMLTextAreaElement | null>, text: string): boolean {
  const [stacked, setStacked] = useState(false);
  const measure = useCallback(() => {
    const el = box.current;
    if (!el) return;
    if (el.value === '') {
      // An empty box has its natural height: nothing to measure (and no
      // layout forced while the page first renders).
      el.style.height = '';
      el.style.overflowY = 'hidden';
      setStacked(false);
      return;
    }
    el.style.height = 'auto';
    const h = Math.min(el.scrollHeight, 240);
    el.style.height = `${h}px`;
    el.style.overflowY = el.scrollHeight > 240 ? 'auto' : 'hidden';
    if (h > 44) setStacked(true);
  }, [box]);
  useLayoutEffect(() => measure(), [measure, text]);
  useEffect(() => {
    const el = box.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    // The first report gives the width the box has: nothing to measure yet.
    let w: number | undefined;
    const ro = new ResizeObserver(() => {
      const now = el.clientWidth;
      if (w !== undefined && now !== w) measure();
      w = now;
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, [box, measure]);
  return stacked;
}

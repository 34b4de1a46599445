// Resizable pane widths, kept under "pm_pane_" + pane name, and the 1 px
// drag handle that changes them.
import { useCallback, useEffect, useRef, useState } from 'react';
import { clampWidth, initialWidth, PANE_PREFIX, type PaneLimits } from './paneWidth';

/**
 * A pane's width: the one the user chose, within the limits of the moment.
 * A window too narrow for the chosen width narrows the pane only while it
 * lasts; the chosen width comes back when the window grows again.
 */
export function usePaneWidth(name: string, lim: PaneLimits) {
  const limRef = useRef(lim);
  limRef.current = lim;
  // The chosen width as stored (limited only by the fixed bounds).
  const [chosen, setChosen] = useState(() => initialWidth(localStorage.getItem(PANE_PREFIX + name), { ...lim, max: Infinity }));
  const [, setWindowWidth] = useState(() => window.innerWidth);
  const set = useCallback(
    (w: number) => {
      const c = clampWidth(w, limRef.current);
      setChosen(c);
      localStorage.setItem(PANE_PREFIX + name, String(c));
    },
    [name],
  );
  const reset = useCallback(() => set(limRef.current.initial), [set]);
  useEffect(() => {
    const on = () => setWindowWidth(window.innerWidth);
    window.addEventListener('resize', on);
    return () => window.removeEventListener('resize', on);
  }, []);
  return { width: clampWidth(chosen, lim), set, reset, size: lim };
}

export function PaneHandle(props: { pane: { width: number; set(w: number): void; reset(): void; size: PaneLimits }; edge: 'left' | 'right'; label: string; testId?: string }) {
  const { pane, edge } = props;
  const dir = edge === 'right' ? 1 : -1;
  const drag = useRef<{ x: number; w: number } | null>(null);
  const max = typeof pane.size.max === 'function' ? undefined : pane.size.max;
  const end = () => {
    drag.current = null;
    document.documentElement.classList.remove('pm-resizing');
  };
  return (
    <div
      role="separator"
      aria-orientation="vertical"
      aria-label={props.label}
      aria-valuenow={pane.width}
      aria-valuemin={pane.size.min}
      aria-valuemax={max}
      tabIndex={0}
      data-testid={props.testId}
      className="pm-handle relative z-10 w-px shrink-0 cursor-col-resize bg-[var(--pm-border)] outline-none before:absolute before:inset-y-0 before:-left-1.5 before:-right-1.5 before:content-[''] focus-visible:bg-[var(--pm-accent)]"
      onPointerDown={(e) => {
        if (e.button !== 0) return;
        e.preventDefault();
        (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
        drag.current = { x: e.clientX, w: pane.width };
        document.documentElement.classList.add('pm-resizing');
      }}
      onPointerMove={(e) => {
        if (drag.current) pane.set(drag.current.w + dir * (e.clientX - drag.current.x));
      }}
      onPointerUp={end}
      onPointerCancel={end}
      onLostPointerCapture={end}
      onDoubleClick={() => pane.reset()}
      onKeyDown={(e) => {
        const step = e.shiftKey ? 48 : 16;
        if (e.key === 'ArrowLeft') pane.set(pane.width - dir * step);
        else if (e.key === 'ArrowRight') pane.set(pane.width + dir * step);
        else if (e.key === 'Home') pane.set(pane.size.min);
        else if (e.key === 'Enter') pane.reset();
        else return;
        e.preventDefault();
      }}
    />
  );
}

// Small shared building blocks: timed presence, collapsible rows, view
// transitions, a ticking clock, media queries and menus.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { createPortal, flushSync } from 'react-dom';
import { Check } from 'lucide-react';

export function usePresence(open: boolean, ms: number) {
  const [mounted, setMounted] = useState(open);
  const [shown, setShown] = useState(open);
  useEffect(() => {
    if (open) {
      setMounted(true);
      let b = 0;
      const a = requestAnimationFrame(() => (b = requestAnimationFrame(() => setShown(true))));
      return () => {
        cancelAnimationFrame(a);
        cancelAnimationFrame(b);
      };
    }
    setShown(false);
    const t = setTimeout(() => setMounted(false), ms);
    return () => clearTimeout(t);
  }, [open, ms]);
  return { mounted, shown };
}

export function Collapsible({ open, className, children }: { open: boolean; className?: string; children: ReactNode }) {
  const { mounted, shown } = usePresence(open, 300);
  return (
    <div className={`pm-collapse ${className ?? ''}`} data-open={shown && open ? '' : undefined} inert={!open}>
      <div className="pm-collapse-inner">{mounted ? children : null}</div>
    </div>
  );
}

const reducedMotion = () =>
  typeof window !== 'undefined' && window.matchMedia?.('(prefers-reduced-motion: reduce)').matches;

/** Runs the update inside a view transition where the document has them. */
export function viewTransition(update: () => void) {
  const doc = typeof document !== 'undefined' ? (document as Document & { startViewTransition?: (cb: () => void) => unknown }) : undefined;
  if (doc?.startViewTransition && !reducedMotion()) {
    doc.startViewTransition(() => flushSync(update));
  } else update();
}

export function useClock(active: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return;
    setNow(Date.now());
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [active]);
  return now;
}

export function useMedia(query: string, fallback = true): boolean {
  const get = () => (typeof window === 'undefined' || !window.matchMedia ? fallback : window.matchMedia(query).matches);
  const [v, setV] = useState(get);
  useEffect(() => {
    if (typeof window === 'undefined' || !window.matchMedia) return;
    const m = window.matchMedia(query);
    const on = () => setV(m.matches);
    m.addEventListener('change', on);
    on();
    return () => m.removeEventListener('change', on);
  }, [query]);
  return v;
}
export const useWide = () => useMedia('(min-width: 768px)');

export type MenuEntry =
  | { kind: 'separator' }
  | { kind: 'label'; label: string }
  | { kind?: 'item'; label: string; icon?: ReactNode; hint?: string; checked?: boolean; danger?: boolean; disabled?: boolean; tip?: string; onSelect: () => void };

export function Menu(props: {
  label: string;
  entries: MenuEntry[];
  placement?: 'bottom-start' | 'bottom-end' | 'top-start' | 'top-end';
  className?: string;
  trigger?: ReactNode;
  triggerClassName?: string;
  testId?: string;
}) {
  const [open, setOpen] = useState(false);
  const trig = useRef<HTMLButtonElement>(null);
  const pop = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState<{ left: number; top: number } | null>(null);
  const placement = props.placement ?? 'bottom-start';

  useLayoutEffect(() => {
    if (!open || !trig.current || !pop.current) return;
    const r = trig.current.getBoundingClientRect();
    const p = pop.current.getBoundingClientRect();
    let top = placement.startsWith('top') ? r.top - p.height - 4 : r.bottom + 4;
    if (top + p.height > window.innerHeight - 8) top = r.top - p.height - 4;
    if (top < 8) top = Math.min(r.bottom + 4, window.innerHeight - p.height - 8);
    let left = placement.endsWith('end') ? r.right - p.width : r.left;
    left = Math.max(8, Math.min(left, window.innerWidth - p.width - 8));
    setPos({ left, top });
    const first = pop.current.querySelector<HTMLElement>('[role=menuitem]:not([aria-disabled=true]), [role=menuitemcheckbox]');
    first?.focus({ preventScroll: true });
  }, [open, placement]);

  useEffect(() => {
    if (!open) return;
    const down = (e: PointerEvent) => {
      const t = e.target as Node;
      if (!pop.current?.contains(t) && !trig.current?.contains(t)) setOpen(false);
    };
    const blur = () => setOpen(false);
    document.addEventListener('pointerdown', down, true);
    window.addEventListener('blur', blur);
    return () => {
      document.removeEventListener('pointerdown', down, true);
      window.removeEventListener('blur', blur);
    };
  }, [open]);

  const items = () => Array.from(pop.current?.querySelectorAll<HTMLElement>('[data-menu-item]') ?? []);
  const onKey = (e: React.KeyboardEvent) => {
    const list = items();
    const i = list.indexOf(document.activeElement as HTMLElement);
    const go = (j: number) => list[(j + list.length) % list.length]?.focus();
    if (e.key === 'ArrowDown') go(i + 1);
    else if (e.key === 'ArrowUp') go(i - 1);
    else if (e.key === 'Home') go(0);
    else if (e.key === 'End') go(list.length - 1);
    else if (e.key === 'Escape') {
      setOpen(false);
      trig.current?.focus();
    } else if (e.key === 'Tab') {
      setOpen(false);
      return;
    } else return;
    e.preventDefault();
    e.stopPropagation();
  };

  return (
    <>
      <button
        ref={trig}
        type="button"
        aria-haspopup="menu"
        aria-expanded={open}
        aria-label={props.label}
        data-testid={props.testId}
        className={props.triggerClassName}
        onClick={(e) => {
          e.stopPropagation();
          setOpen((o) => !o);
        }}
        onKeyDown={(e) => {
          if (e.key === 'ArrowDown' && !open) {
            e.preventDefault();
            setOpen(true);
          }
        }}
      >
        {props.trigger}
      </button>
      {open &&
        createPortal(
          <div
            ref={pop}
            role="menu"
            aria-label={props.label}
            className={`pm-pop pm-menu ${props.className ?? ''}`}
            data-shown=""
            style={{ position: 'fixed', left: pos?.left ?? -9999, top: pos?.top ?? -9999 }}
            onKeyDown={onKey}
          >
            {props.entries.map((en, i) => {
              if (en.kind === 'separator') return <div key={i} className="pm-menu-sep" role="separator" />;
              if (en.kind === 'label') return <div key={i} className="pm-menu-label">{en.label}</div>;
              return (
                <button
                  key={i}
                  type="button"
                  data-menu-item=""
                  role={en.checked !== undefined ? 'menuitemcheckbox' : 'menuitem'}
                  aria-checked={en.checked}
                  aria-disabled={en.disabled || undefined}
                  data-tip={en.tip}
                  className={`pm-menu-item ${en.danger ? 'pm-danger' : ''}`}
                  onClick={() => {
                    if (en.disabled) return;
                    setOpen(false);
                    trig.current?.focus();
                    en.onSelect();
                  }}
                >
                  <span className="pm-menu-icon">{en.checked ? <Check size={16} /> : en.icon}</span>
                  <span className="flex-1 truncate text-left">{en.label}</span>
                  {en.hint && <span className="pm-menu-hint">{en.hint}</span>}
                </button>
              );
            })}
          </div>,
          document.body,
        )}
    </>
  );
}

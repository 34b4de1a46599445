import { useEffect, useRef, type ReactNode } from 'react';
import { usePresence, useMediaQuery, WIDE_QUERY } from './motion';

export interface SidePaneProps {
  open: boolean;
  side: 'left' | 'right';
  width: number;
  label: string;
  fullscreenOnMobile?: boolean;
  fill?: boolean;
  /** Keep the content mounted (hidden) while closed, e.g. for live connections inside. */
  keepMounted?: boolean;
  onDismiss?: () => void;
  children: ReactNode;
}

/**
 * A side pane on wide windows (its width animates, the content slides in
 * from the side facing the page's centre); a drawer over a backdrop on
 * narrow ones, which holds the focus while open (Tab cycles inside it,
 * Escape dismisses it) and gives it back to where it was.
 */
export function SidePane({ open, side, width, label, fullscreenOnMobile, fill, keepMounted, onDismiss, children }: SidePaneProps) {
  const wide = useMediaQuery(WIDE_QUERY);
  const { mounted, shown } = usePresence(open, 300);
  const drawer = useRef<HTMLElement>(null);
  useDrawerFocus(drawer, !wide && open && mounted, onDismiss);
  if (wide) {
    return (
      <aside aria-label={label} className="pm-pane" data-side={side} data-shown={shown || undefined} inert={!open} style={fill ? { flex: '1 1 0', minWidth: 0 } : { width: shown ? width : 0 }}>
        <div className="pm-pane-inner" style={{ width: fill ? '100%' : width, [side === 'left' ? 'right' : 'left']: 0 }}>
          {mounted || keepMounted ? children : null}
        </div>
      </aside>
    );
  }
  if (!mounted && !keepMounted) return null;
  return (
    <>
      {mounted && <div className="pm-fade" data-shown={shown || undefined} onClick={onDismiss} aria-hidden="true" />}
      <aside
        ref={drawer}
        role="dialog"
        aria-modal={open || undefined}
        tabIndex={-1}
        aria-label={label}
        className="pm-drawer"
        data-side={side}
        data-shown={shown || undefined}
        inert={!open}
        hidden={!mounted}
        style={{ width: fullscreenOnMobile ? '100vw' : width, maxWidth: fullscreenOnMobile ? '100vw' : '85vw' }}
      >
        {children}
      </aside>
    </>
  );
}

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), textarea:not([disabled]), select:not([disabled]), [tabindex]:not([tabindex="-1"])';

/** While `active`: focus inside the element, Tab kept inside it, Escape dismisses; afterwards focus goes back. */
function useDrawerFocus(ref: React.RefObject<HTMLElement | null>, active: boolean, onDismiss?: () => void) {
  const dismiss = useRef(onDismiss);
  dismiss.current = onDismiss;
  useEffect(() => {
    const el = ref.current;
    if (!active || !el) return;
    const returnTo = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const inside = () => Array.from(el.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((e) => !e.closest('[inert]'));
    (inside()[0] ?? el).focus({ preventScroll: true });
    const onKey = (e: KeyboardEvent) => {
      // A menu or field inside that handled its own Escape keeps the drawer open.
      if (e.key === 'Escape') {
        if (e.defaultPrevented) return;
        e.preventDefault();
        dismiss.current?.();
        return;
      }
      if (e.key !== 'Tab') return;
      const list = inside();
      if (!list.length) {
        e.preventDefault();
        el.focus();
        return;
      }
      const first = list[0];
      const last = list[list.length - 1];
      const at = document.activeElement;
      if (!(at instanceof Node) || !el.contains(at)) {
        e.preventDefault();
        (e.shiftKey ? last : first).focus();
      } else if (e.shiftKey && (at === first || at === el)) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && at === last) {
        e.preventDefault();
        first.focus();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      const at = document.activeElement;
      if (returnTo?.isConnected && (!at || at === document.body || el.contains(at))) returnTo.focus();
    };
  }, [ref, active]);
}

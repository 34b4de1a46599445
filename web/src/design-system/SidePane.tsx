import type { ReactNode } from 'react';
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
 * narrow ones.
 */
export function SidePane({ open, side, width, label, fullscreenOnMobile, fill, keepMounted, onDismiss, children }: SidePaneProps) {
  const wide = useMediaQuery(WIDE_QUERY);
  const { mounted, shown } = usePresence(open, 300);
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

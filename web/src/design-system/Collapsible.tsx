import { useEffect, useState, type ReactNode } from 'react';
import { usePresence } from './motion';

/** How long the row takes to open or close (the transition in primitives.css). */
const MOTION_MS = 300;

/**
 * A grid row that grows from 0fr to 1fr while it fades in; inert while closed.
 * Once open it is laid out as a plain block (`data-settled`): WebKit does not
 * size a `1fr` row again after the width changes, which would cut off the
 * end of content that wrapped onto more lines.
 */
export function Collapsible({ open, className, children }: { open: boolean; className?: string; children: ReactNode }) {
  const { mounted, shown } = usePresence(open, MOTION_MS);
  const expanded = open && shown;
  const [settled, setSettled] = useState(expanded);
  useEffect(() => {
    if (!expanded) {
      setSettled(false);
      return;
    }
    const t = setTimeout(() => setSettled(true), MOTION_MS);
    return () => clearTimeout(t);
  }, [expanded]);
  return (
    <div className={['pm-collapse', className].filter(Boolean).join(' ')} data-open={expanded || undefined} data-settled={(expanded && settled) || undefined} inert={!open}>
      <div className="pm-row">{mounted ? children : null}</div>
    </div>
  );
}

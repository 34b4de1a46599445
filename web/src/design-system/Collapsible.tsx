import type { ReactNode } from 'react';
import { usePresence } from './motion';

/** A grid row that grows from 0fr to 1fr while it fades in; inert while closed. */
export function Collapsible({ open, className, children }: { open: boolean; className?: string; children: ReactNode }) {
  const { mounted, shown } = usePresence(open, 300);
  return (
    <div className={['pm-collapse', className].filter(Boolean).join(' ')} data-open={(open && shown) || undefined} inert={!open}>
      <div className="pm-row">{mounted ? children : null}</div>
    </div>
  );
}

import { autoUpdate, flip, offset, shift, size, useFloating, type Placement } from '@floating-ui/react-dom';
import { useEffect, useState, type CSSProperties } from 'react';
import { usePresence } from './motion';

/** The popover's height bounds: max(160, min(available, 480)) px. */
export function popoverMaxHeight(available: number): number {
  return Math.max(160, Math.min(available, 480));
}

const FROM: Record<string, string> = { top: '0 4px', bottom: '0 -4px', left: '4px 0', right: '-4px 0' };
const OPPOSITE: Record<string, string> = { top: 'bottom', bottom: 'top', left: 'right', right: 'left' };

/** CSS transform origin: the side facing the anchor, then start, end or centre along it. */
export function transformOrigin(placement: Placement): string {
  const [side, align] = placement.split('-') as [string, string | undefined];
  const vertical = side === 'top' || side === 'bottom';
  const along = align === 'start' ? (vertical ? 'left' : 'top') : align === 'end' ? (vertical ? 'right' : 'bottom') : 'center';
  return vertical ? `${along} ${OPPOSITE[side]}` : `${OPPOSITE[side]} ${along}`;
}

/**
 * An anchored popover: fixed, 4 px from its anchor, flipped when short of
 * room, kept 8 px inside the window, 160 to 480 px high, optionally as wide
 * as its anchor. A press outside anchor and popover, or the window losing
 * focus, calls `onClose`.
 */
export function usePopover({
  open,
  placement = 'bottom-start',
  matchWidth = false,
  within,
  onClose,
}: {
  open: boolean;
  placement?: Placement;
  matchWidth?: boolean;
  /** A selector for elements that count as inside too (a menu's submenus). */
  within?: string;
  onClose: () => void;
}) {
  const presence = usePresence(open, 160);
  const [maxHeight, setMaxHeight] = useState<number>();
  const [width, setWidth] = useState<number>();
  const f = useFloating({
    open: presence.mounted,
    placement,
    strategy: 'fixed',
    whileElementsMounted: autoUpdate,
    middleware: [
      offset(4),
      flip({ padding: 8, crossAxis: false }),
      shift({ padding: 8 }),
      size({
        padding: 8,
        apply({ availableHeight, rects }) {
          setMaxHeight(popoverMaxHeight(availableHeight));
          setWidth(matchWidth ? rects.reference.width : undefined);
        },
      }),
    ],
  });

  const { reference, floating } = f.elements;
  useEffect(() => {
    if (!open) return;
    const down = (e: PointerEvent) => {
      const t = e.target as Node | null;
      if (t && ((reference as Element | null)?.contains?.(t) || floating?.contains(t) || (within && t instanceof Element && t.closest(within)))) return;
      onClose();
    };
    const blur = () => onClose();
    document.addEventListener('pointerdown', down, true);
    window.addEventListener('blur', blur);
    return () => {
      document.removeEventListener('pointerdown', down, true);
      window.removeEventListener('blur', blur);
    };
  }, [open, reference, floating, within, onClose]);

  const side = f.placement.split('-')[0];
  const style: CSSProperties & Record<string, string | number | undefined> = {
    ...f.floatingStyles,
    maxHeight,
    width,
    transformOrigin: transformOrigin(f.placement),
    '--pm-pop-from': FROM[side],
  };
  return { ...presence, refs: f.refs, style, placement: f.placement, ready: f.isPositioned };
}

import type { Placement } from '@floating-ui/react-dom';
import { useCallback, useEffect, useId, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { usePopover } from './popover';

export type MenuEntry =
  | { kind: 'separator' }
  | { kind: 'label'; label: string }
  | { kind?: 'item'; label: string; icon?: ReactNode; hint?: string; checked?: boolean; danger?: boolean; disabled?: boolean; testId?: string; onSelect: () => void };

export interface MenuProps {
  label: string;
  entries: MenuEntry[];
  placement?: Placement;
  className?: string;
  trigger?: ReactNode;
  triggerClassName?: string;
  triggerTestId?: string;
  /** In a menu bar: Left and Right close this menu and open the one beside it. */
  onSibling?: (step: 1 | -1) => void;
}

const isItem = (e: MenuEntry): e is Extract<MenuEntry, { onSelect: () => void }> => e.kind === undefined || e.kind === 'item';

/**
 * A menu button: click toggles, Down opens; inside, Up/Down wrap, Home/End
 * jump, Escape closes back to the trigger, Tab closes in place (in a menu
 * bar, Left and Right move to the menu beside it). Choosing an item closes
 * the menu, returns focus to the trigger, then runs the item.
 */
export function Menu({ label, entries, placement = 'bottom-start', className, trigger, triggerClassName, triggerTestId, onSibling }: MenuProps) {
  const [open, setOpen] = useState(false);
  const id = useId();
  const button = useRef<HTMLButtonElement>(null);
  const close = useCallback(() => setOpen(false), []);
  const pop = usePopover({ open, placement, onClose: close });
  const list = useRef<HTMLDivElement | null>(null);

  const items = () => [...(list.current?.querySelectorAll<HTMLElement>('[role^="menuitem"]:not([aria-disabled="true"])') ?? [])];

  useEffect(() => {
    if (open && pop.ready) items()[0]?.focus({ preventScroll: true });
  }, [open, pop.ready]);

  const onKey = (e: KeyboardEvent) => {
    const all = items();
    const at = all.indexOf(document.activeElement as HTMLElement);
    const go = (i: number) => all[(i + all.length) % all.length]?.focus();
    switch (e.key) {
      case 'ArrowDown':
        e.preventDefault();
        go(at + 1);
        break;
      case 'ArrowUp':
        e.preventDefault();
        go(at < 0 ? -1 : at - 1);
        break;
      case 'Home':
        e.preventDefault();
        go(0);
        break;
      case 'End':
        e.preventDefault();
        go(-1);
        break;
      case 'Escape':
        e.preventDefault();
        e.stopPropagation();
        setOpen(false);
        button.current?.focus();
        break;
      case 'Tab':
        setOpen(false);
        break;
      case 'ArrowRight':
      case 'ArrowLeft':
        if (!onSibling) break;
        e.preventDefault();
        setOpen(false);
        onSibling(e.key === 'ArrowRight' ? 1 : -1);
        break;
    }
  };

  return (
    <>
      <button
        ref={(el) => {
          button.current = el;
          pop.refs.setReference(el);
        }}
        type="button"
        aria-label={label}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls={open ? id : undefined}
        className={triggerClassName}
        data-testid={triggerTestId}
        onClick={() => setOpen((o) => !o)}
        onKeyDown={(e) => {
          if (e.key === 'ArrowDown' && !open) {
            e.preventDefault();
            setOpen(true);
          }
        }}
      >
        {trigger ?? label}
      </button>
      {pop.mounted &&
        createPortal(
          <div
            ref={(el) => {
              list.current = el;
              pop.refs.setFloating(el);
            }}
            id={id}
            role="menu"
            aria-label={label}
            className={['pm-pop pm-menu', className].filter(Boolean).join(' ')}
            data-shown={(pop.shown && pop.ready) || undefined}
            style={pop.style}
            onKeyDown={onKey}
          >
            {entries.map((e, i) => {
              if (e.kind === 'separator') return <div key={i} role="separator" className="pm-menu-sep" />;
              if (e.kind === 'label')
                return (
                  <div key={i} className="pm-menu-label">
                    {e.label}
                  </div>
                );
              if (!isItem(e)) return null;
              return (
                <div
                  key={i}
                  role={e.checked === undefined ? 'menuitem' : 'menuitemcheckbox'}
                  aria-checked={e.checked}
                  aria-disabled={e.disabled || undefined}
                  tabIndex={-1}
                  className="pm-menu-item"
                  data-danger={e.danger || undefined}
                  data-testid={e.testId}
                  onClick={() => {
                    if (e.disabled) return;
                    setOpen(false);
                    button.current?.focus();
                    e.onSelect();
                  }}
                  onKeyDown={(k) => {
                    if ((k.key === 'Enter' || k.key === ' ') && !e.disabled) {
                      k.preventDefault();
                      setOpen(false);
                      button.current?.focus();
                      e.onSelect();
                    }
                  }}
                >
                  <span className="pm-menu-icon">{e.checked ? '✓' : e.icon}</span>
                  <span className="pm-menu-text">{e.label}</span>
                  {e.hint && <span className="pm-menu-hint">{e.hint}</span>}
                </div>
              );
            })}
          </div>,
          document.body,
        )}
    </>
  );
}

import type { Placement } from '@floating-ui/react-dom';
import { Check, ChevronRight } from 'lucide-react';
import { Fragment, useCallback, useId, useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { usePopover } from './popover';

export interface MenuItemEntry {
  kind?: 'item';
  label: string;
  /** A second, smaller line under the label. */
  description?: string;
  icon?: ReactNode;
  hint?: string;
  checked?: boolean;
  /** One of a group (menuitemradio): a checked one shows a check icon. */
  radio?: boolean;
  danger?: boolean;
  disabled?: boolean;
  /** Why a disabled item cannot be chosen, as its tooltip. */
  reason?: string;
  testId?: string;
  onSelect: () => void;
}

export interface SubmenuEntry {
  kind: 'submenu';
  label: string;
  icon?: ReactNode;
  testId?: string;
  entries: MenuEntry[];
}

export type MenuEntry = { kind: 'separator' } | { kind: 'label'; label: string } | MenuItemEntry | SubmenuEntry;

export interface MenuProps {
  label: string;
  entries: MenuEntry[];
  placement?: Placement;
  className?: string;
  testId?: string;
  trigger?: ReactNode;
  triggerClassName?: string;
  triggerTestId?: string;
  /** In a menu bar: Left and Right close this menu and open the one beside it. */
  onSibling?: (step: 1 | -1) => void;
}

/**
 * A menu button: click toggles, Down opens; inside, Up/Down wrap, Home/End
 * jump, Escape closes back to the trigger, Tab closes in place (in a menu
 * bar, Left and Right move to the menu beside it). A submenu opens on hover,
 * click, Enter, Space or Right; Left or Escape closes it back to its item.
 * Disabled items take the focus but cannot be chosen. Choosing an item
 * closes the menu, returns focus to the trigger, then runs the item.
 */
export function Menu({ label, entries, placement = 'bottom-start', className, testId, trigger, triggerClassName, triggerTestId, onSibling }: MenuProps) {
  const [open, setOpen] = useState(false);
  const id = useId();
  const button = useRef<HTMLButtonElement | null>(null);
  const close = useCallback(() => setOpen(false), []);
  const back = () => {
    setOpen(false);
    button.current?.focus();
  };
  return (
    <>
      <button
        ref={(el) => {
          button.current = el;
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
      <MenuList
        tree={id}
        id={id}
        open={open}
        anchor={button}
        placement={placement}
        label={label}
        entries={entries}
        className={className}
        testId={testId}
        focus={0}
        onOutside={close}
        onBack={back}
        onChosen={back}
        onKey={(e) => {
          if (e.key === 'Tab') setOpen(false);
          else if ((e.key === 'ArrowRight' || e.key === 'ArrowLeft') && onSibling) {
            e.preventDefault();
            setOpen(false);
            onSibling(e.key === 'ArrowRight' ? 1 : -1);
          }
        }}
      />
    </>
  );
}

interface ListProps {
  /** The id every level of one menu carries: presses inside any of them are inside. */
  tree: string;
  id?: string;
  open: boolean;
  anchor: { current: HTMLElement | null };
  placement: Placement;
  label: string;
  entries: MenuEntry[];
  className?: string;
  testId?: string;
  /** Focus the first item when this changes while open (undefined: leave the focus). */
  focus?: number;
  onOutside: () => void;
  /** Escape: close this level and give the focus back to what opened it. */
  onBack: () => void;
  onChosen: () => void;
  /** Keys this level leaves to its owner. */
  onKey?: (e: KeyboardEvent) => void;
  nested?: boolean;
}

function MenuList({ tree, id, open, anchor, placement, label, entries, className, testId, focus, onOutside, onBack, onChosen, onKey, nested }: ListProps) {
  const pop = usePopover({ open, placement, onClose: onOutside, within: `[data-menu-tree="${tree}"]` });
  const list = useRef<HTMLDivElement | null>(null);
  const [sub, setSub] = useState<{ at: number; focus?: number } | null>(null);
  const owners = useRef<(HTMLElement | null)[]>([]);
  const anchorEl = anchor.current;
  useLayoutEffect(() => {
    pop.refs.setReference(anchorEl);
  }, [anchorEl, pop.refs]);
  useLayoutEffect(() => {
    if (!open) setSub(null);
  }, [open]);

  const items = () => [...(list.current?.querySelectorAll<HTMLElement>('[role^="menuitem"]') ?? [])];

  useLayoutEffect(() => {
    if (open && pop.mounted && focus !== undefined) items()[0]?.focus({ preventScroll: true });
  }, [open, pop.mounted, focus]);

  const openSub = (at: number, withFocus: boolean) => setSub((s) => ({ at, focus: withFocus ? (s?.focus ?? 0) + 1 : s?.at === at ? s.focus : undefined }));

  const keys = (e: KeyboardEvent) => {
    const all = items();
    const at = all.indexOf(document.activeElement as HTMLElement);
    const go = (i: number) => all[(i + all.length) % all.length]?.focus();
    const owner = all[at]?.dataset.submenu;
    if (e.key === 'ArrowDown') go(at + 1);
    else if (e.key === 'ArrowUp') go(at < 0 ? -1 : at - 1);
    else if (e.key === 'Home') go(0);
    else if (e.key === 'End') go(-1);
    else if (e.key === 'Escape' || (e.key === 'ArrowLeft' && nested)) onBack();
    else if (e.key === 'ArrowRight' && owner !== undefined) openSub(Number(owner), true);
    else return onKey?.(e);
    e.preventDefault();
    e.stopPropagation();
  };

  const choose = (e: MenuItemEntry) => {
    if (e.disabled) return;
    onChosen();
    e.onSelect();
  };

  return (
    pop.mounted &&
    createPortal(
      <div
        ref={(el) => {
          list.current = el;
          pop.refs.setFloating(el);
        }}
        id={id}
        role="menu"
        aria-label={label}
        className={['pm-pop pm-menu', nested && 'w-48', className].filter(Boolean).join(' ')}
        data-shown={(pop.shown && pop.ready) || undefined}
        data-menu-tree={tree}
        data-testid={testId}
        style={pop.style}
        onKeyDown={keys}
      >
        {entries.map((e, i) => {
          if (e.kind === 'separator') return <div key={i} role="separator" className="pm-menu-sep" />;
          if (e.kind === 'label')
            return (
              <div key={i} className="pm-menu-label">
                {e.label}
              </div>
            );
          if (e.kind === 'submenu')
            return (
              <Fragment key={i}>
                <div
                  ref={(el) => {
                    owners.current[i] = el;
                  }}
                  role="menuitem"
                  aria-haspopup="menu"
                  aria-expanded={sub?.at === i}
                  tabIndex={-1}
                  className="pm-menu-item"
                  data-submenu={i}
                  data-testid={e.testId}
                  onPointerEnter={() => openSub(i, false)}
                  onClick={() => openSub(i, true)}
                  onKeyDown={(k) => {
                    if (k.key === 'Enter' || k.key === ' ') {
                      k.preventDefault();
                      k.stopPropagation();
                      openSub(i, true);
                    }
                  }}
                >
                  <span className="pm-menu-icon">{e.icon}</span>
                  <span className="pm-menu-text">{e.label}</span>
                  <ChevronRight size={14} />
                </div>
                <MenuList
                  tree={tree}
                  open={open && sub?.at === i}
                  anchor={{ current: owners.current[i] ?? null }}
                  placement="right-end"
                  label={e.label}
                  entries={e.entries}
                  focus={sub?.at === i ? sub.focus : undefined}
                  onOutside={() => {}}
                  onBack={() => {
                    setSub(null);
                    owners.current[i]?.focus();
                  }}
                  onChosen={onChosen}
                  nested
                />
              </Fragment>
            );
          return (
            <div
              key={i}
              role={e.radio ? 'menuitemradio' : e.checked === undefined ? 'menuitem' : 'menuitemcheckbox'}
              aria-checked={e.checked}
              aria-disabled={e.disabled || undefined}
              tabIndex={-1}
              className={e.description ? 'pm-menu-item pm-tall' : 'pm-menu-item'}
              data-danger={e.danger || undefined}
              data-tip={e.disabled ? e.reason : undefined}
              data-testid={e.testId}
              onClick={() => choose(e)}
              onKeyDown={(k) => {
                if (k.key === 'Enter' || k.key === ' ') {
                  k.preventDefault();
                  k.stopPropagation();
                  choose(e);
                }
              }}
            >
              <span className="pm-menu-icon">{e.checked ? e.radio ? <Check size={16} /> : '✓' : e.icon}</span>
              {e.description ? (
                <span className="flex flex-col text-left">
                  <span>{e.label}</span>
                  <span className="text-[11px] text-muted-foreground">{e.description}</span>
                </span>
              ) : (
                <span className="pm-menu-text">{e.label}</span>
              )}
              {e.hint && <span className="pm-menu-hint">{e.hint}</span>}
            </div>
          );
        })}
      </div>,
      document.body,
    )
  );
}

// A searchable, grouped option list in a popover under a pill trigger.
// Hovering an option previews it; closing without a choice restores.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { Check, ChevronDown } from 'lucide-react';
import { useT } from '../locales/I18nContext';

export interface Option {
  id: string;
  label: string;
  group: string;
  render?: ReactNode;
  style?: React.CSSProperties;
}

export function OptionList(props: {
  label: string;
  trigger: ReactNode;
  options: Option[];
  value: string;
  searchPlaceholder: string;
  onChoose(id: string): void;
  onPreview?(id: string | null): void;
  footer?: ReactNode;
  testId?: string;
}) {
  const t = useT();
  const [open, setOpen] = useState(false);
  const [q, setQ] = useState('');
  const [activeIdx, setActiveIdx] = useState(0);
  const trig = useRef<HTMLButtonElement>(null);
  const pop = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState<{ left: number; top: number } | null>(null);
  const filtered = props.options.filter((o) => {
    const s = q.trim().toLowerCase();
    return !s || o.label.toLowerCase().includes(s) || o.id.toLowerCase().includes(s);
  });
  const close = (chosen: boolean) => {
    setOpen(false);
    setQ('');
    if (!chosen) props.onPreview?.(null);
  };
  useEffect(() => {
    if (open)
      setActiveIdx(
        Math.max(
          0,
          props.options.findIndex((o) => o.id === props.value),
        ),
      );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);
  useLayoutEffect(() => {
    if (!open || !trig.current || !pop.current) return;
    const r = trig.current.getBoundingClientRect();
    const h = pop.current.offsetHeight;
    let top = r.bottom + 4;
    if (top + h > window.innerHeight - 8) top = Math.max(8, r.top - h - 4);
    setPos({ left: Math.max(8, Math.min(r.right - 288, window.innerWidth - 296)), top });
  }, [open]);
  useEffect(() => {
    list.current?.querySelector('[data-active]')?.scrollIntoView?.({ block: 'nearest' });
  }, [activeIdx, open]);
  useEffect(() => {
    if (!open) return;
    const down = (e: PointerEvent) => {
      if (!pop.current?.contains(e.target as Node) && !trig.current?.contains(e.target as Node)) close(false);
    };
    document.addEventListener('pointerdown', down, true);
    return () => document.removeEventListener('pointerdown', down, true);
  });
  const groups: string[] = [];
  for (const o of filtered) if (!groups.includes(o.group)) groups.push(o.group);
  return (
    <>
      <button
        ref={trig}
        type="button"
        className="pm-pill flex h-8 items-center gap-2 rounded-full px-3 text-ui"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-label={props.label}
        data-testid={props.testId}
        onClick={() => (open ? close(false) : setOpen(true))}
      >
        {props.trigger}
        <ChevronDown size={14} aria-hidden />
      </button>
      {open &&
        createPortal(
          <div ref={pop} className="pm-pop pm-menu w-72" data-shown="" style={{ position: 'fixed', left: pos?.left ?? -9999, top: pos?.top ?? -9999 }}>
            <input
              autoFocus
              value={q}
              placeholder={props.searchPlaceholder}
              aria-label={props.searchPlaceholder}
              className="pm-input mb-1 h-8 w-full rounded-md px-2 text-ui"
              onChange={(e) => {
                setQ(e.target.value);
                setActiveIdx(0);
              }}
              onKeyDown={(e) => {
                if (e.key === 'ArrowDown') setActiveIdx((i) => (i + 1) % Math.max(1, filtered.length));
                else if (e.key === 'ArrowUp') setActiveIdx((i) => (i - 1 + filtered.length) % Math.max(1, filtered.length));
                else if (e.key === 'Enter' && !e.nativeEvent.isComposing) {
                  const o = filtered[activeIdx];
                  if (o) {
                    props.onChoose(o.id);
                    close(true);
                  }
                } else if (e.key === 'Escape') close(false);
                else return;
                e.preventDefault();
              }}
            />
            <div ref={list} role="listbox" aria-label={props.label} className="max-h-80 overflow-y-auto" onPointerLeave={() => props.onPreview?.(null)}>
              {filtered.length === 0 && <p className="px-2 py-2 text-ui text-muted-foreground">{t('appearance.noMatch')}</p>}
              {groups.map((g) => (
                <div key={g} role="group" aria-label={g}>
                  <div className="pm-menu-label">{g}</div>
                  {filtered
                    .filter((o) => o.group === g)
                    .map((o) => {
                      const idx = filtered.indexOf(o);
                      return (
                        <div
                          key={o.id}
                          role="option"
                          aria-selected={o.id === props.value}
                          data-active={idx === activeIdx || undefined}
                          data-option={o.id}
                          className="pm-menu-item cursor-pointer"
                          style={o.style}
                          onPointerEnter={() => {
                            setActiveIdx(idx);
                            props.onPreview?.(o.id);
                          }}
                          onClick={() => {
                            props.onChoose(o.id);
                            close(true);
                          }}
                        >
                          {o.render}
                          <span className="flex-1 truncate">{o.label}</span>
                          {o.id === props.value && <Check size={14} />}
                        </div>
                      );
                    })}
                </div>
              ))}
            </div>
            {props.footer}
          </div>,
          document.body,
        )}
    </>
  );
}

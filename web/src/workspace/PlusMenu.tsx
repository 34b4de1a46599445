// The composer's plus menu: attach images, the mode and project submenus,
// memory, and the entries still to come.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { Brain, Check, ChevronRight, Hammer, ImagePlus, MessageCircleQuestion, NotebookPen } from 'lucide-react';
import { createPortal } from 'react-dom';
import { useT } from '../locales/I18nContext';
import { MODES, type ComposerProps } from './composer';

export const modeIcon = { build: Hammer, plan: Brain, ask: MessageCircleQuestion } as const;

export function PlusMenu(props: ComposerProps & { upload: boolean; onUpload: () => void; anchor: HTMLButtonElement | null; close: () => void }) {
  const t = useT();
  const ref = useRef<HTMLDivElement>(null);
  const [sub, setSub] = useState<'mode' | 'project' | null>(null);
  const [pos, setPos] = useState<{ left: number; bottom: number } | null>(null);
  useLayoutEffect(() => {
    const r = props.anchor?.getBoundingClientRect();
    if (r) setPos({ left: r.left, bottom: window.innerHeight - r.top + 4 });
    ref.current?.querySelector<HTMLElement>('[data-menu-item]')?.focus({ preventScroll: true });
  }, [props.anchor]);
  useEffect(() => {
    const down = (e: PointerEvent) => {
      if (!ref.current?.contains(e.target as Node) && !props.anchor?.contains(e.target as Node)) props.close();
    };
    document.addEventListener('pointerdown', down, true);
    return () => document.removeEventListener('pointerdown', down, true);
  }, [props]);
  // The items of one menu level, wherever they sit inside it (the submenu
  // owners are wrapped together with their submenus), but not those of a
  // nested submenu.
  const itemsOf = (root: Element | null) => Array.from(root?.querySelectorAll<HTMLElement>('[data-menu-item]') ?? []).filter((el) => el.parentElement?.closest('[role=menu]') === root);
  const focusIn = (root: Element | null, i: number) => {
    const list = itemsOf(root);
    list[(i + list.length) % list.length]?.focus();
  };
  const onKey = (e: React.KeyboardEvent<HTMLDivElement>) => {
    const level = (document.activeElement as HTMLElement | null)?.closest('[role=menu]') ?? null;
    const list = itemsOf(level);
    const i = list.indexOf(document.activeElement as HTMLElement);
    const inSub = level !== ref.current;
    if (e.key === 'ArrowDown') focusIn(level, i + 1);
    else if (e.key === 'ArrowUp') focusIn(level, i - 1);
    else if (e.key === 'Home') focusIn(level, 0);
    else if (e.key === 'End') focusIn(level, list.length - 1);
    else if ((e.key === 'ArrowLeft' || e.key === 'Escape') && inSub) {
      const owner = sub;
      setSub(null);
      ref.current?.querySelector<HTMLElement>(`[data-sub=${owner}]`)?.focus();
    } else if (e.key === 'Escape') {
      props.close();
      props.anchor?.focus();
    } else if (e.key === 'Tab') {
      props.close();
      return;
    } else return;
    e.preventDefault();
    e.stopPropagation();
  };
  const openSub = (which: 'mode' | 'project') => {
    setSub(which);
    requestAnimationFrame(() => focusIn(ref.current?.querySelector(`[data-submenu=${which}]`) ?? null, 0));
  };
  const item = 'pm-menu-item';
  const newChat = !!props.onProject && (props.projects?.length ?? 0) > 0;
  return createPortal(
    <div
      ref={ref}
      role="menu"
      aria-label={t('agent.composer.plus')}
      className="pm-pop pm-menu"
      data-shown=""
      style={{ position: 'fixed', left: pos?.left ?? -9999, bottom: pos?.bottom ?? -9999, overflow: 'visible' }}
      onKeyDown={onKey}
      data-testid="plus-menu"
    >
      {props.upload && (
        <>
          <button type="button" role="menuitem" data-menu-item="" className={item} onClick={() => (props.close(), props.onUpload())}>
            <span className="pm-menu-icon">
              <ImagePlus size={16} />
            </span>
            {t('agent.composer.upload')}
          </button>
          <div className="pm-menu-sep" role="separator" />
        </>
      )}
      {(['mode', ...(newChat ? ['project'] : [])] as ('mode' | 'project')[]).map((which) => (
        <div key={which} className="relative" onPointerEnter={() => setSub(which)}>
          <button
            type="button"
            role="menuitem"
            aria-haspopup="menu"
            aria-expanded={sub === which}
            data-menu-item=""
            data-sub={which}
            className={item}
            onClick={() => openSub(which)}
            onKeyDown={(e) => {
              if (e.key === 'ArrowRight' || e.key === 'Enter' || e.key === ' ') {
                e.preventDefault();
                e.stopPropagation();
                openSub(which);
              }
            }}
          >
            <span className="pm-menu-icon">{which === 'mode' ? <Hammer size={16} /> : <NotebookPen size={16} />}</span>
            <span className="flex-1 text-left">{which === 'mode' ? t('agent.composer.mode') : t('agent.composer.project')}</span>
            <ChevronRight size={14} />
          </button>
          {sub === which && (
            <div role="menu" data-submenu={which} className="pm-pop pm-menu absolute bottom-0 left-full ml-1" data-shown="">
              {which === 'mode'
                ? MODES.map((m) => {
                    const Icon = modeIcon[m];
                    return (
                      <button
                        key={m}
                        type="button"
                        role="menuitemradio"
                        aria-checked={props.mode === m}
                        data-menu-item=""
                        className={`${item} pm-tall`}
                        onClick={() => {
                          props.onMode(m);
                          props.close();
                        }}
                      >
                        <span className="pm-menu-icon">{props.mode === m ? <Check size={16} /> : <Icon size={16} />}</span>
                        <span className="flex flex-col text-left">
                          <span>{t(`agent.composer.modes.${m}`)}</span>
                          <span className="text-[11px] text-muted-foreground">{t(`agent.composer.modeHints.${m}`)}</span>
                        </span>
                      </button>
                    );
                  })
                : [
                    ...(props.projects ?? []).map((p) => (
                      <button
                        key={p.id}
                        type="button"
                        role="menuitemradio"
                        aria-checked={props.project === p.id}
                        data-menu-item=""
                        className={item}
                        onClick={() => (props.onProject?.(p.id), props.close())}
                      >
                        <span className="pm-menu-icon">{props.project === p.id && <Check size={16} />}</span>
                        {p.name}
                      </button>
                    )),
                    <div key="sep" className="pm-menu-sep" role="separator" />,
                    <button
                      key="none"
                      type="button"
                      role="menuitemradio"
                      aria-checked={!props.project}
                      data-menu-item=""
                      className={item}
                      onClick={() => (props.onProject?.(undefined), props.close())}
                    >
                      <span className="pm-menu-icon">{!props.project && <Check size={16} />}</span>
                      {t('agent.composer.noProject')}
                    </button>,
                  ]}
            </div>
          )}
        </div>
      ))}
      <button type="button" role="menuitem" aria-disabled="true" data-menu-item="" className={item} data-tip={t('agent.composer.soon')}>
        <span className="pm-menu-icon" />
        {t('agent.composer.skills')}
      </button>
      <button type="button" role="menuitem" aria-disabled="true" data-menu-item="" className={item} data-tip={t('agent.composer.soon')}>
        <span className="pm-menu-icon" />
        {t('agent.composer.mcp')}
      </button>
      <button type="button" role="menuitem" data-menu-item="" className={item} onClick={() => (props.close(), props.onMemory())}>
        <span className="pm-menu-icon">
          <NotebookPen size={16} />
        </span>
        {t('agent.composer.memory')}
      </button>
    </div>,
    document.body,
  );
}

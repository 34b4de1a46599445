// The custom title bar: product mark, File/Edit/View/Help menus, a drag
// area, the update button and the window buttons; plus the keyboard
// shortcuts and page zoom.
import { useEffect, useRef, useState } from 'react';
import { Copy, Minus, Square, X } from 'lucide-react';
import { useT } from '../locales/I18nContext';
import { Menu, type MenuEntry } from '../design-system';
import { dispatchCommand, type Command } from '../shared/commands';
import { isDesktop, openUrl, WEBSITE, win } from './bridge';
import { UpdateTitleButton } from './UpdateEntry';
import type { UpdateController } from './updateState';
import { storedZoom, ZOOM_KEY, zoomStep } from './zoom';
import type { CatalogKey } from '../locales/i18n';

const isMac = () => typeof navigator !== 'undefined' && navigator.platform.includes('Mac');

export function applyZoom(factor: number) {
  localStorage.setItem(ZOOM_KEY, String(factor));
  if (isDesktop()) void win.setZoom(factor);
}
export const zoomBy = (dir: 1 | -1) => applyZoom(zoomStep(storedZoom(), dir));

// The Edit menu acts on the last focused editable element.
let lastEditable: HTMLElement | null = null;
if (typeof document !== 'undefined') {
  document.addEventListener(
    'focusin',
    (e) => {
      const el = e.target as HTMLElement;
      if (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement || el?.isContentEditable) lastEditable = el;
    },
    true,
  );
}
async function editCommand(cmd: 'undo' | 'redo' | 'cut' | 'copy' | 'paste' | 'selectAll') {
  lastEditable?.focus();
  if (cmd === 'paste') {
    try {
      const text = await navigator.clipboard.readText();
      document.execCommand('insertText', false, text);
    } catch {
      // clipboard refused
    }
    return;
  }
  document.execCommand(cmd);
}

/**
 * Mod+key shortcuts; while signed out only the zoom keys work. The zoom keys
 * are ours only in the desktop: in a browser they stay the browser's zoom.
 */
export function useShortcuts(signedIn: boolean) {
  useEffect(() => {
    const mac = isMac();
    const on = (e: KeyboardEvent) => {
      const mod = mac ? e.metaKey : e.ctrlKey;
      if (!mod || e.altKey || e.isComposing) return;
      const k = e.key.toLowerCase();
      const cmds: Record<string, Command> = { n: 'new', o: 'openFolder', b: 'toggleSidebar', j: 'toggleBench', ',': 'settings' };
      const zoom = isDesktop();
      if (zoom && (k === '=' || k === '+')) zoomBy(1);
      else if (zoom && k === '-') zoomBy(-1);
      else if (zoom && k === '0') applyZoom(1);
      else if (signedIn && cmds[k]) dispatchCommand(cmds[k]);
      else return;
      e.preventDefault();
    };
    window.addEventListener('keydown', on);
    return () => window.removeEventListener('keydown', on);
  }, [signedIn]);
}

export function TitleBar({ signedIn, updates }: { signedIn: boolean; updates: UpdateController }) {
  const t = useT();
  const mac = isMac();
  const mod = mac ? 'Cmd' : 'Ctrl';
  const [maximized, setMaximized] = useState(false);
  const [version, setVersion] = useState<string | null>(null);
  useShortcuts(signedIn);
  useEffect(() => {
    const z = storedZoom();
    if (z !== 1) applyZoom(z);
    void win.isMaximized().then(setMaximized);
    void win.version().then(setVersion);
    return win.onResized(setMaximized);
  }, []);

  const item = (key: CatalogKey, onSelect: () => void, hint?: string): MenuEntry => ({ label: t(key), hint: hint && `${mod}+${hint}`, onSelect });
  const sep: MenuEntry = { kind: 'separator' };
  const menus: { key: string; entries: MenuEntry[] }[] = [
    {
      key: 'file',
      entries: [
        ...(signedIn ? [item('desktop.menu.newThread', () => dispatchCommand('new'), 'N'), item('desktop.menu.openFolder', () => dispatchCommand('openFolder'), 'O'), sep] : []),
        item('desktop.menu.exit', () => void win.close()),
      ],
    },
    {
      key: 'edit',
      entries: [
        item('desktop.menu.undo', () => void editCommand('undo'), 'Z'),
        item('desktop.menu.redo', () => void editCommand('redo'), 'Y'),
        sep,
        item('desktop.menu.cut', () => void editCommand('cut'), 'X'),
        item('desktop.menu.copy', () => void editCommand('copy'), 'C'),
        item('desktop.menu.paste', () => void editCommand('paste'), 'V'),
        sep,
        item('desktop.menu.selectAll', () => void editCommand('selectAll'), 'A'),
      ],
    },
    {
      key: 'view',
      entries: [
        ...(signedIn ? [item('desktop.menu.sidebar', () => dispatchCommand('toggleSidebar'), 'B'), item('desktop.menu.panel', () => dispatchCommand('toggleBench'), 'J'), sep] : []),
        item('desktop.menu.zoomIn', () => zoomBy(1), '='),
        item('desktop.menu.zoomOut', () => zoomBy(-1), '-'),
        item('desktop.menu.zoomReset', () => applyZoom(1), '0'),
        ...(signedIn ? [sep, item('desktop.menu.settings', () => dispatchCommand('settings'), ',')] : []),
      ],
    },
    {
      key: 'help',
      entries: [
        item('desktop.menu.website', () => openUrl(WEBSITE)),
        item('desktop.menu.checkUpdate', () => void updates.check(true)),
        item('desktop.menu.download', () => openUrl(`${WEBSITE}/download`)),
        ...(version ? [sep, { kind: 'label' as const, label: t('desktop.menu.version', { version }) }] : []),
      ],
    },
  ];
  const drag = {
    'data-drag-region': '',
    onPointerDown: (e: React.PointerEvent) => {
      if (e.button === 0 && e.target === e.currentTarget) void win.startDrag();
    },
    onDoubleClick: (e: React.MouseEvent) => {
      if (e.target === e.currentTarget) void win.toggleMaximize();
    },
  };
  const wbtn = 'pm-winbtn grid h-10 w-9 place-items-center sm:w-[46px]';
  // Left and Right in an open menu open the one beside it (after this one has closed).
  const bar = useRef<HTMLDivElement>(null);
  const openBeside = (i: number, step: 1 | -1) => {
    const triggers = bar.current?.querySelectorAll<HTMLButtonElement>('nav [aria-haspopup=menu]');
    if (!triggers?.length) return;
    const next = triggers[(i + step + triggers.length) % triggers.length];
    requestAnimationFrame(() => next.click());
  };
  return (
    <div ref={bar} className="pm-titlebar flex h-10 shrink-0 select-none items-center" {...drag} data-testid="titlebar">
      {mac ? (
        <div className="w-20 self-stretch" {...drag} />
      ) : (
        <div className="flex items-center self-stretch px-3" {...drag}>
          <span className="pm-mark h-4 w-4 rounded" aria-hidden />
        </div>
      )}
      {!mac && (
        <nav aria-label={t('desktop.menu.bar')} className="flex items-center">
          {menus.map((m, i) => (
            <Menu
              key={m.key}
              label={t(`desktop.menu.${m.key}`)}
              entries={m.entries}
              triggerClassName="pm-titlemenu h-7 rounded px-1.5 text-ui sm:px-2.5"
              trigger={t(`desktop.menu.${m.key}`)}
              onSibling={(step) => openBeside(i, step)}
            />
          ))}
        </nav>
      )}
      <div className="min-w-2 flex-1 self-stretch sm:min-w-8" {...drag} />
      <UpdateTitleButton updates={updates} />
      {!mac && (
        <div className="flex self-stretch">
          <button type="button" tabIndex={-1} className={wbtn} aria-label={t('desktop.menu.minimize')} onClick={() => void win.minimize()}>
            <Minus size={14} />
          </button>
          <button type="button" tabIndex={-1} className={wbtn} aria-label={maximized ? t('desktop.menu.restore') : t('desktop.menu.maximize')} onClick={() => void win.toggleMaximize()}>
            {maximized ? <Copy size={12} /> : <Square size={12} />}
          </button>
          <button type="button" tabIndex={-1} className={`${wbtn} pm-winclose`} aria-label={t('desktop.menu.close')} onClick={() => void win.close()}>
            <X size={15} />
          </button>
        </div>
      )}
    </div>
  );
}

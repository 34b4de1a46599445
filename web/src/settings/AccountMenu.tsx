// The sidebar's account button and its upward menu.
import { useEffect, useRef, useState } from 'react';
import { Laptop, LogOut, Moon, Settings, Sun } from 'lucide-react';
import { useT } from '../locales/I18nContext';
import { usePrefs } from '../shared/context';
import { UserAvatar } from './Avatar';
import { useAccount } from './useAccount';

export function AccountMenu({ onSettings }: { onSettings: () => void }) {
  const t = useT();
  const prefs = usePrefs();
  const acct = useAccount();
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const down = (e: PointerEvent) => !ref.current?.contains(e.target as Node) && setOpen(false);
    const key = (e: KeyboardEvent) => e.key === 'Escape' && setOpen(false);
    document.addEventListener('pointerdown', down, true);
    document.addEventListener('keydown', key);
    return () => {
      document.removeEventListener('pointerdown', down, true);
      document.removeEventListener('keydown', key);
    };
  }, [open]);
  return (
    <div ref={ref} className="relative">
      {open && (
        <div role="menu" aria-label={t('settings.userMenu')} className="pm-pop pm-menu absolute bottom-full left-0 mb-1 w-full" data-shown="">
          <div className="flex items-center gap-2 px-2 py-1.5">
            <UserAvatar name={acct.name} url={acct.user?.avatar_url} size={28} />
            <div className="min-w-0">
              <div className="truncate text-[13px]">{acct.name}</div>
              {acct.user?.phone && <div className="truncate text-[12px] text-[var(--pm-muted-fg)]">{acct.user.phone}</div>}
            </div>
          </div>
          <div className="pm-menu-sep" />
          <button type="button" role="menuitem" className="pm-menu-item w-full" data-testid="open-settings" onClick={() => (setOpen(false), onSettings())}>
            <span className="pm-menu-icon">
              <Settings size={16} />
            </span>
            {t('settings.title')}
          </button>
          {prefs && (
            <div className="pm-menu-item">
              <span className="flex-1">{t('prefs.theme')}</span>
              {(
                [
                  ['system', Laptop],
                  ['light', Sun],
                  ['dark', Moon],
                ] as const
              ).map(([m, Icon]) => (
                <button
                  key={m}
                  type="button"
                  aria-label={t(`prefs.${m}`)}
                  aria-pressed={prefs.prefs.mode === m}
                  className="pm-icon-btn h-6 w-6"
                  onClick={() => prefs.setPrefs({ ...prefs.prefs, mode: m })}
                >
                  <Icon size={14} />
                </button>
              ))}
            </div>
          )}
          {acct.signOut && (
            <>
              <div className="pm-menu-sep" />
              <button type="button" role="menuitem" className="pm-menu-item w-full" onClick={acct.signOut}>
                <span className="pm-menu-icon">
                  <LogOut size={16} />
                </span>
                {t('common.signOut')}
              </button>
            </>
          )}
        </div>
      )}
      <button
        type="button"
        className="pm-item-row flex h-9 w-full items-center gap-2 rounded-md px-2 text-[13px]"
        aria-haspopup="menu"
        aria-expanded={open}
        data-testid="account-button"
        onClick={() => setOpen((o) => !o)}
      >
        <UserAvatar name={acct.name} url={acct.user?.avatar_url} size={26} />
        <span className="truncate">{acct.name}</span>
      </button>
    </div>
  );
}

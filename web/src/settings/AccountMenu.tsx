// The sidebar's account button and its upward menu (the design system's
// menu: arrow keys, focus inside while open, back on the button on Escape).
import { Laptop, LogOut, Moon, Settings, Sun } from 'lucide-react';
import { Menu, type MenuEntry } from '../design-system/Menu';
import { useT } from '../locales/I18nContext';
import { usePrefs } from '../shared/context';
import { UserAvatar } from './Avatar';
import { useAccount } from './useAccount';

export function AccountMenu({ onSettings }: { onSettings: () => void }) {
  const t = useT();
  const prefs = usePrefs();
  const acct = useAccount();
  const modes = [
    ['system', Laptop],
    ['light', Sun],
    ['dark', Moon],
  ] as const;
  const entries: MenuEntry[] = [
    { kind: 'label', label: acct.user?.phone ? `${acct.name} · ${acct.user.phone}` : acct.name },
    { kind: 'separator' },
    { label: t('settings.title'), icon: <Settings size={16} />, testId: 'open-settings', onSelect: onSettings },
    ...(prefs
      ? [
          { kind: 'separator' } as const,
          { kind: 'label', label: t('prefs.theme') } as const,
          ...modes.map(([m, Icon]) => ({ label: t(`prefs.${m}`), icon: <Icon size={16} />, checked: prefs.prefs.mode === m, onSelect: () => prefs.setPrefs({ ...prefs.prefs, mode: m }) })),
        ]
      : []),
    ...(acct.signOut ? [{ kind: 'separator' } as const, { label: t('common.signOut'), icon: <LogOut size={16} />, onSelect: acct.signOut }] : []),
  ];
  return (
    <Menu
      label={t('settings.userMenu')}
      entries={entries}
      placement="top-start"
      className="min-w-[15rem]"
      triggerTestId="account-button"
      triggerClassName="pm-item-row flex h-9 w-full items-center gap-2 rounded-md px-2 text-ui"
      trigger={
        <>
          <UserAvatar name={acct.name} url={acct.user?.avatar_url} size={26} />
          <span className="truncate">{acct.name}</span>
        </>
      }
    />
  );
}

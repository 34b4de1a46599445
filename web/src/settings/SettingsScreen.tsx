// The settings screen: Account, Appearance, Memory and General.
import { MemoryManager } from '../memory';
import { Suspense, useEffect, useRef, useState } from 'react';
import { ArrowLeft, Brain, Cog, Palette, User } from 'lucide-react';
import { useT } from '../locales/I18nContext';
import { usePrefs, useTransport } from '../shared/context';
import { AppearancePanel } from './AppearancePanel';
import { UserAvatar } from './Avatar';
import { useAccount } from './useAccount';
import { browserConfirm, type Confirm } from '../shared/commands';
import type { Project } from '../client-core';
import { Row } from './SettingsRow';

// The memory manager (with its editor and diffs) loads when its section opens.

type Section = 'account' | 'appearance' | 'memory' | 'general';

function Account() {
  const t = useT();
  const acct = useAccount();
  const [name, setName] = useState('');
  const [saved, setSaved] = useState(false);
  useEffect(() => setName(acct.user?.display_name ?? ''), [acct.user?.display_name]);
  useEffect(() => {
    if (!saved) return;
    const h = setTimeout(() => setSaved(false), 1500);
    return () => clearTimeout(h);
  }, [saved]);
  if (acct.local)
    return (
      <Row label={t('settings.localUser')} hint={t('settings.localHint')}>
        <UserAvatar name={acct.name} size={40} />
      </Row>
    );
  const u = acct.user;
  const since = u?.created_at ? new Date(u.created_at) : null;
  const trimmed = name.trim();
  return (
    <>
      <Row label={t('settings.avatar')} hint={t('settings.avatarHint')}>
        <UserAvatar name={acct.name} url={u?.avatar_url} size={40} />
      </Row>
      <Row label={t('account.displayName')}>
        <input className="pm-input h-8 rounded-md px-2 text-ui" maxLength={40} value={name} onChange={(e) => setName(e.target.value)} aria-label={t('account.displayName')} />
        <button
          type="button"
          className="pm-btn h-8 rounded-md px-3 text-ui"
          disabled={!trimmed || trimmed === (u?.display_name ?? '')}
          onClick={() =>
            void acct.saveName?.(trimmed).then(
              () => setSaved(true),
              () => {},
            )
          }
        >
          {saved ? t('common.saved') : t('common.save')}
        </button>
      </Row>
      <Row label={t('account.phone')}>{u?.phone || '-'}</Row>
      {since && !Number.isNaN(since.getTime()) && <Row label={t('settings.memberSince')}>{since.toLocaleDateString(undefined, { year: 'numeric', month: 'long', day: 'numeric' })}</Row>}
      {acct.signOut && (
        <Row label={t('common.signOut')} hint={t('settings.signOutHint')}>
          <button type="button" className="pm-btn h-8 rounded-md px-3 text-ui" onClick={acct.signOut}>
            {t('common.signOut')}
          </button>
        </Row>
      )}
    </>
  );
}

function General({ target }: { target: string }) {
  const t = useT();
  const prefs = usePrefs();
  return (
    <>
      <Row label={t('prefs.language')}>
        <select className="pm-input h-8 rounded-md px-2 text-ui" value={prefs?.lang} onChange={(e) => prefs?.setLang(e.target.value)} aria-label={t('prefs.language')}>
          {(prefs?.languages ?? []).map((l) => (
            <option key={l} value={l}>
              {t(`languages.${l}`)}
            </option>
          ))}
        </select>
      </Row>
      <Row label={t('settings.runtime')} hint={t('settings.runtimeHint')}>
        <span className="text-ui">{t(`agent.target.${target}`)}</span>
      </Row>
    </>
  );
}

export function SettingsScreen(props: { target: string; projects: Project[]; onBack: () => void; confirm?: Confirm }) {
  const t = useT();
  const prefs = usePrefs();
  const transport = useTransport();
  const memory = transport.memory;
  const [section, setSection] = useState<Section>('account');
  // Escape leaves settings, unless it was meant for a field, a menu or a dialog.
  const back = useRef(props.onBack);
  back.current = props.onBack;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented) return;
      const at = e.target instanceof Element ? e.target : null;
      if (at?.closest('input, textarea, select, [contenteditable], [role=dialog], [role=menu], [role=listbox]')) return;
      back.current();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);
  const sections: { id: Section; icon: typeof User }[] = [
    { id: 'account', icon: User },
    ...(prefs ? [{ id: 'appearance' as Section, icon: Palette }] : []),
    ...(memory ? [{ id: 'memory' as Section, icon: Brain }] : []),
    { id: 'general', icon: Cog },
  ];
  return (
    <div className="flex min-w-0 flex-1 flex-col md:flex-row" data-testid="settings">
      <nav className="flex shrink-0 gap-1 overflow-x-auto border-[var(--pm-border)] p-3 md:w-60 md:flex-col md:border-r" aria-label={t('settings.title')}>
        <button type="button" className="pm-item-row flex h-8 shrink-0 items-center gap-2 whitespace-nowrap rounded-md px-2 text-ui" onClick={props.onBack} data-testid="settings-back">
          <ArrowLeft size={15} /> {t('settings.back')}
        </button>
        <h1 className="hidden px-2 pb-1 pt-3 text-[16px] font-semibold md:block">{t('settings.title')}</h1>
        {sections.map(({ id, icon: Icon }) => (
          <button
            key={id}
            type="button"
            aria-current={section === id ? 'page' : undefined}
            data-testid={`settings-${id}`}
            className="pm-item-row flex h-8 shrink-0 items-center gap-2 whitespace-nowrap rounded-md px-2 text-ui"
            onClick={() => setSection(id)}
          >
            <Icon size={15} /> {t(`settings.${id}`)}
          </button>
        ))}
      </nav>
      <div className="min-h-0 flex-1 overflow-y-auto">
        <div className="mx-auto max-w-[672px] px-6 py-8">
          <h2 className="mb-4 text-[20px] font-semibold">{t(`settings.${section}`)}</h2>
          {section === 'account' && <Account />}
          {section === 'appearance' && <AppearancePanel />}
          {section === 'memory' && memory && (
            <Suspense fallback={null}>
              <MemoryManager memory={memory} projects={props.projects} confirm={props.confirm ?? browserConfirm} />
            </Suspense>
          )}
          {section === 'general' && <General target={props.target} />}
        </div>
      </div>
    </div>
  );
}

// The entries of the changes tab's source menu: the newest turn (and the
// shown older turn), the working-tree modes where git is there, recent
// commits and the branch's base.
import type { Translate } from '../locales/i18n';
import type { ThreadView } from '../client-core/records';
import type { MenuEntry } from '../design-system';
import { defaultSource, type ChangeSource } from './sources';
import type { GitDiffRecord } from '../client-core/records';

export function sourceMenu(opts: { source: ChangeSource; label: string; view?: ThreadView; git: boolean; data?: GitDiffRecord; onSource: (source: ChangeSource) => void; t: Translate }): MenuEntry[] {
  const { source, label, view, git, data, onSource, t } = opts;
  const turns = view?.turns ?? [];
  const newest = turns.at(-1)?.turn.id;
  const entries: MenuEntry[] = [];
  const isCurrent = (s: ChangeSource) => s.mode === source.mode && (s.ref ?? '') === (source.ref ?? '');
  if (turns.length) {
    const d = defaultSource(view);
    entries.push({ label: t('agent.diff.source.turn'), checked: source.mode === 'turn' && (source.ref === newest || !turns.some((e) => e.turn.id === source.ref)), onSelect: () => onSource(d) });
    if (source.mode === 'turn' && source.ref !== newest && turns.some((e) => e.turn.id === source.ref)) {
      entries.push({ label, checked: true, onSelect: () => onSource(source) });
    }
  }
  if (git) {
    if (entries.length) entries.push({ kind: 'separator' });
    for (const mode of ['uncommitted', 'unstaged', 'staged'] as const) {
      entries.push({ label: t(`agent.diff.source.${mode}`), checked: source.mode === mode, onSelect: () => onSource({ mode }) });
    }
  }
  const commits = data?.commits ?? [];
  if (commits.length) {
    entries.push({ kind: 'separator' }, { kind: 'label', label: t('agent.diff.source.committed') });
    for (const c of commits.slice(0, 8)) {
      const s: ChangeSource = { mode: 'commit', ref: c.sha };
      entries.push({ label: c.subject || c.sha.slice(0, 7), hint: c.sha.slice(0, 7), checked: isCurrent(s), onSelect: () => onSource(s) });
    }
  }
  if (data?.base) {
    const s: ChangeSource = { mode: 'branch', ref: data.base };
    entries.push({ kind: 'separator' }, { label: t('agent.diff.source.branchOf', { base: data.base }), checked: isCurrent(s), onSelect: () => onSource(s) });
  }
  return entries;
}

// The update prompts: the sidebar-footer entry and the title-bar button.
import { useSyncExternalStore } from 'react';
import { Check } from 'lucide-react';
import { useT } from '../locales/I18nContext';
import { ProgressRing } from './ProgressRing';
import { updateText, updateTip, type UpdateController } from './updateState';

export function useUpdate(u: UpdateController) {
  return useSyncExternalStore(u.subscribe, u.get);
}

export function UpdateFooterEntry({ updates }: { updates: UpdateController }) {
  const t = useT();
  const s = useUpdate(updates);
  if (s.phase === 'idle' || (s.phase === 'checking' && !s.manual)) return null;
  const clickable = s.phase === 'available' || s.phase === 'error';
  const tip = updateTip(s, t);
  return (
    <button
      type="button"
      data-testid="update-entry"
      disabled={!clickable}
      data-tip={tip}
      className="pm-item-row mb-1 flex h-9 w-full items-center gap-2 rounded-md px-2 text-left text-ui"
      onClick={() => void updates.install()}
    >
      {s.phase === 'latest' ? <Check size={16} /> : <ProgressRing state={s} size={24} />}
      <span className="flex-1 truncate">{updateText(s, t)}</span>
      {s.phase === 'available' && <span className="font-mono text-[12px]">{s.info.version}</span>}
    </button>
  );
}

export function UpdateTitleButton({ updates }: { updates: UpdateController }) {
  const t = useT();
  const s = useUpdate(updates);
  if (s.phase !== 'available' && s.phase !== 'downloading' && s.phase !== 'installing') return null;
  const text = updateText(s, t);
  return (
    <button type="button" disabled={s.phase !== 'available'} aria-label={text} data-tip={`${text} ${s.info.version}`} className="pm-icon-btn mx-1 h-7 w-7" onClick={() => void updates.install()}>
      <ProgressRing state={s} size={18} />
    </button>
  );
}

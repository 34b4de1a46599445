// The conversation column's body for each scene: the home title, the
// thread, its skeleton while it loads, or the load failure with a retry;
// and the store's error banner above it.
import { X } from 'lucide-react';
import { useT } from '../locales/I18nContext';
import { errorText } from '../locales/errorText';
import { ThreadSkeleton, ThreadView } from '../conversation';
import type { Scene } from './scene';
import type * as core from '../client-core';
import type { Pending } from './useNavigation';

export function SceneBody(props: { scene: Scene; view?: core.ThreadView; pending?: Pending; sceneKey: number; onRetry: () => void }) {
  const t = useT();
  const { scene, view, pending, sceneKey } = props;
  return (
    <div className="relative min-h-0 flex-1">
      {scene === 'home' && (
        <div className="flex h-full flex-col items-center justify-end px-4" data-testid="home">
          <h2 className="mb-6 text-[28px] font-semibold tracking-tight">{t('agent.emptyTitle')}</h2>
        </div>
      )}
      {scene === 'thread' && (view ? <ThreadView key={sceneKey} view={view} pending={pending} /> : <ThreadView key={sceneKey} view={{ thread: { id: '' }, turns: [] }} pending={pending} />)}
      {scene === 'loading' && <ThreadSkeleton />}
      {scene === 'error' && (
        <div className="flex h-full flex-col items-center justify-center gap-3" data-testid="load-error">
          <p className="text-[14px]">{t('agent.flow.loadFailed')}</p>
          <button type="button" className="pm-btn rounded-md px-3 py-1.5 text-ui" onClick={props.onRetry}>
            {t('agent.flow.retry')}
          </button>
        </div>
      )}
    </div>
  );
}

export function ErrorBanner(props: { error?: string; onDismiss: () => void }) {
  const t = useT();
  if (!props.error) return null;
  return (
    <div role="alert" className="pm-alert mx-auto mb-2 flex w-full max-w-[48rem] items-center gap-2 rounded-lg px-3 py-2 text-ui" data-testid="error-banner">
      <span className="flex-1">{errorText(t, props.error)}</span>
      <button type="button" className="pm-icon-btn h-6 w-6" aria-label={t('agent.dismiss')} onClick={props.onDismiss}>
        <X size={14} />
      </button>
    </div>
  );
}

// A diff in a bordered card: unified, not wrapped; its gaps stay closed.
import { useT } from '../locales/I18nContext';
import { isTooLargeMarker } from './diffModel';
import { DiffView } from './DiffView';

export function CompactDiff({ diff, path }: { diff: string; path?: string }) {
  const t = useT();
  if (isTooLargeMarker(diff)) {
    return <div className="pm-compact-diff px-3 py-2 text-ui text-muted-foreground">{t('agent.diff.tooLarge')}</div>;
  }
  return (
    <div className="pm-compact-diff overflow-x-auto" data-testid="compact-diff">
      <DiffView path={path} diff={diff} layout="unified" wrap={false} />
    </div>
  );
}

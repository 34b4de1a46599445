// The history card of a memory file: one row per revision, newest first,
// each expandable to its change and with an undo button.
import { useState } from 'react';
import { ChevronRight } from 'lucide-react';
import { useT } from '../locales/I18nContext';
import { authorKey, opKey, revisionChange, shortTime } from './model';
import type { MemoryRevision } from '../client-core/records';
import { CompactDiff } from '../changes/CompactDiff';
import { lineDiff } from '../changes/lineDiff';

export function MemoryHistory(props: { name: string; revisions?: MemoryRevision[]; saved: string; onUndo(rev: MemoryRevision): void }) {
  const t = useT();
  const [openIds, setOpenIds] = useState<ReadonlySet<string>>(new Set());
  const { revisions } = props;
  const toggle = (id: string) =>
    setOpenIds((s) => {
      const next = new Set(s);
      if (!next.delete(id)) next.add(id);
      return next;
    });
  return (
    <div className="pm-card p-0" data-testid="memory-history">
      {!revisions ? (
        <p className="p-3 text-ui text-muted-foreground">{t('common.loading')}</p>
      ) : revisions.length === 0 ? (
        <p className="p-3 text-ui text-muted-foreground">{t('memory.noHistory')}</p>
      ) : (
        revisions.map((rev, i) => {
          const open = openIds.has(rev.id);
          const { before, after } = revisionChange(revisions, i, props.saved);
          return (
            <div key={rev.id} className="border-b border-[var(--pm-border)] last:border-0" data-testid="memory-revision" data-op={rev.op}>
              <div className="flex items-center gap-2 px-3 py-2 text-ui">
                <button type="button" className="flex min-w-0 flex-1 items-center gap-1.5 text-left" aria-expanded={open} onClick={() => toggle(rev.id)} data-testid="memory-revision-toggle">
                  <ChevronRight size={14} className="shrink-0 text-muted-foreground transition-transform" style={{ transform: open ? 'rotate(90deg)' : undefined }} />
                  <span className="truncate">
                    <b className="font-semibold">{t(authorKey(rev.by))}</b> {t(opKey(rev.op))}
                  </span>
                  <span className="ml-auto shrink-0 pl-2 text-[12px] text-muted-foreground">{shortTime(rev.created_at)}</span>
                </button>
                <button type="button" className="pm-btn h-7 shrink-0 rounded-md px-2 text-[12px]" data-testid="memory-undo" onClick={() => props.onUndo(rev)}>
                  {t('memory.undo')}
                </button>
              </div>
              {open && <RevisionDiff before={before} after={after} path={props.name} />}
            </div>
          );
        })
      )}
    </div>
  );
}

function RevisionDiff({ before, after, path }: { before: string; after: string; path: string }) {
  const diff = lineDiff(before, after);
  if (!diff) return null;
  return (
    <div className="px-3 pb-3">
      <CompactDiff diff={diff} path={path} />
    </div>
  );
}

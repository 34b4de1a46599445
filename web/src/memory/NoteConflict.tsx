// A note changed or deleted elsewhere while it was being edited: keep
// mine, take theirs, or compare the two first.
import { useT } from '../locales/I18nContext';
import { withLineBreak } from '../editor/lineBreak';
import { lineDiff } from '../changes/lineDiff';
import { CompactDiff } from '../changes/CompactDiff';
import type { useNoteEdit } from './useNoteEdit';

export function NoteConflict({ note, name }: { note: ReturnType<typeof useNoteEdit>; name: string }) {
  const t = useT();
  const { outside, changed, comparing, setComparing, state, edit, saveRef, takeTheirs } = note;
  return (
    <>
      {outside && changed && (
        <div className="flex flex-wrap items-center gap-2 rounded-md border border-[var(--pm-border)] px-3 py-2 text-[12px]" role="alert" data-testid="memory-conflict" data-kind={outside.kind}>
          <span className="min-w-0 flex-1">{t(outside.kind === 'deleted' ? 'memory.deletedOutside' : 'memory.changedOutside')}</span>
          <button type="button" className="pm-btn h-7 rounded-md px-2" disabled={state === 'saving'} data-testid="conflict-keep" onClick={() => saveRef.current(true)}>
            {t(outside.kind === 'deleted' ? 'agent.bench.recreate' : 'agent.bench.keepMine')}
          </button>
          <button type="button" className="pm-btn h-7 rounded-md px-2" disabled={state === 'saving'} data-testid="conflict-take" onClick={takeTheirs}>
            {t(outside.kind === 'deleted' ? 'agent.bench.dropMine' : 'agent.bench.takeTheirs')}
          </button>
          <button type="button" className="pm-btn h-7 rounded-md px-2" aria-pressed={comparing} data-testid="conflict-compare" onClick={() => setComparing((c) => !c)}>
            {t(comparing ? 'agent.bench.backToEdit' : 'agent.bench.compare')}
          </button>
        </div>
      )}
      {outside && changed && comparing && edit && (
        <div className="max-h-96 overflow-auto rounded-lg border border-[var(--pm-border)]" data-testid="memory-compare">
          <p className="px-3 pt-2 text-[12px] text-muted-foreground">{t('agent.bench.compareHint')}</p>
          <CompactDiff diff={lineDiff(withLineBreak(outside.kind === 'changed' ? outside.content : '', '\n'), edit.text())} path={name} />
        </div>
      )}
    </>
  );
}

// The memory editor's header: back, the file's name (a field for a new file
// or while renaming, else the name with a rename button), history, delete
// and save.
import { ArrowLeft, History, PencilLine, Trash2 } from 'lucide-react';
import { useT } from '../locales/I18nContext';

export function MemoryEditorHeader(props: {
  fresh: boolean;
  name: string;
  onName: (name: string) => void;
  valid: boolean;
  /** The new name while an existing file is being renamed. */
  renaming: string | undefined;
  onRenaming: (name: string | undefined) => void;
  renameValid: boolean;
  onRename: () => void;
  /** Unsaved or saving: no renaming. */
  busy: boolean;
  showHistory: boolean;
  onToggleHistory: () => void;
  onRemove: () => void;
  canSave: boolean;
  saved: boolean;
  onSave: () => void;
  onClose: () => void;
}) {
  const t = useT();
  return (
    <div className="flex h-9 items-center gap-2">
      <button type="button" className="pm-icon-btn h-8 w-8" aria-label={t('common.back')} data-testid="memory-back" onClick={props.onClose}>
        <ArrowLeft size={16} />
      </button>
      {props.fresh ? (
        <input
          autoFocus
          className="pm-input h-8 min-w-0 flex-1 rounded-md px-2 font-mono text-ui aria-[invalid=true]:border-[var(--pm-danger)]"
          placeholder="notes.md"
          aria-label={t('memory.fileName')}
          aria-invalid={props.name !== '' && !props.valid}
          data-testid="memory-name"
          value={props.name}
          onChange={(e) => props.onName(e.target.value.trim())}
        />
      ) : props.renaming !== undefined ? (
        <input
          autoFocus
          className="pm-input h-8 min-w-0 flex-1 rounded-md px-2 font-mono text-ui aria-[invalid=true]:border-[var(--pm-danger)]"
          aria-label={t('memory.fileName')}
          aria-invalid={props.renaming !== props.name && !props.renameValid}
          data-testid="memory-rename-field"
          value={props.renaming}
          onChange={(e) => props.onRenaming(e.target.value.trim())}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.nativeEvent.isComposing) props.onRename();
            else if (e.key === 'Escape') props.onRenaming(undefined);
          }}
          onBlur={() => props.onRenaming(undefined)}
        />
      ) : (
        <>
          <code className="min-w-0 truncate text-[14px]" data-testid="memory-name">
            {props.name}
          </code>
          <button
            type="button"
            className="pm-icon-btn h-7 w-7"
            aria-label={t('agent.rename')}
            data-tip={t('agent.rename')}
            data-testid="memory-rename"
            disabled={props.busy}
            onClick={() => props.onRenaming(props.name)}
          >
            <PencilLine size={14} />
          </button>
          <span className="min-w-0 flex-1" />
        </>
      )}
      {!props.fresh && (
        <>
          <button
            type="button"
            className="pm-btn flex h-8 items-center gap-1.5 rounded-md px-2.5 text-ui aria-pressed:bg-[var(--pm-hover)]"
            aria-pressed={props.showHistory}
            data-testid="memory-history-toggle"
            onClick={props.onToggleHistory}
          >
            <History size={14} /> {t('memory.history')}
          </button>
          <button type="button" className="pm-icon-btn pm-danger h-8 w-8" aria-label={t('memory.delete')} data-tip={t('memory.delete')} data-testid="memory-delete" onClick={props.onRemove}>
            <Trash2 size={15} />
          </button>
        </>
      )}
      <button type="button" className="pm-send ml-auto h-8 rounded-md px-3 text-ui font-medium disabled:opacity-50" disabled={!props.canSave} data-testid="memory-save" onClick={props.onSave}>
        {props.saved ? t('common.saved') : t('common.save')}
      </button>
    </div>
  );
}

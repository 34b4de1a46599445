// The editor of one memory file: its name and actions (MemoryEditorHeader),
// the code editor, saving (useNoteEdit), a conflict with the stored note
// (NoteConflict), deleting, and the history with undo.
import { useEffect, useRef, useState } from 'react';
import { useT } from '../locales/I18nContext';
import type { MemoryApi, MemoryScope } from '../client-core/transport';
import type { Confirm } from '../shared/commands';
import { MemoryEditorHeader } from './MemoryEditorHeader';
import { MemoryHistory } from './MemoryHistory';
import { useNoteEdit } from './useNoteEdit';
import { NoteConflict } from './NoteConflict';
import { INDEX_FILE, scopeKey, UNNAMED, validName } from './model';
import { useShownRequest } from '../lib/requests';
import type { MemoryRevision } from '../client-core/records';
import { CodeEditor } from '../editor/CodeEditor';

export { NOTE_LIMIT } from './useNoteEdit';

export interface MemoryEditorProps {
  memory: MemoryApi;
  scope: MemoryScope;
  /** The file's name; for a new file the name it starts with ("" for none). */
  name: string;
  fresh: boolean;
  /** The stored content of an existing file. */
  content?: string;
  /** Names already used in the scope. */
  taken: readonly string[];
  confirm: Confirm;
  onClose: () => void;
  /** An existing file was renamed; its stored content goes with it. */
  onRenamed: (name: string, content: string) => void;
}

export function MemoryEditor(props: MemoryEditorProps) {
  const t = useT();
  const { memory, scope, fresh, confirm, onClose, onRenamed } = props;
  const [name, setName] = useState(props.name);
  const [showHistory, setShowHistory] = useState(false);
  // The file's revisions while the history shows; a failure shows as none.
  const history = useShownRequest(showHistory ? ['memory', memory, 'history', scopeKey(scope), name] : null, () => memory.history(scope, name).catch((): MemoryRevision[] => []));
  const revisions = history.data;
  // The new name while an existing file is being renamed.
  const [renaming, setRenaming] = useState<string | undefined>();
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const valid = validName(name, fresh, props.taken);
  const note = useNoteEdit({ memory, scope, name, fresh, valid, initial: props.content, listed: props.content, alive, onClose, afterSave: () => showHistory && history.reload() });
  const { saved, setEdit, generation, shown, lastDoc, changed, state, setState, tooBig, canSave, save, replaceWith } = note;

  const remove = async () => {
    if (!(await confirm(t('memory.deleteConfirm', { name })))) return;
    try {
      await memory.remove(scope, name);
    } catch {
      // The list shows what the server kept.
    }
    onClose();
  };

  const renameValid = renaming !== undefined && renaming !== name && validName(renaming, true, props.taken);
  const rename = async () => {
    if (!renameValid || renaming === undefined) return;
    try {
      await memory.rename(scope, name, renaming);
    } catch {
      if (alive.current) setState('error');
      return;
    }
    if (alive.current) onRenamed(renaming, saved);
  };

  const undo = async (rev: MemoryRevision) => {
    try {
      await memory.revert(scope, name, rev.id);
    } catch {
      // The reloaded list and history show what the server kept.
    }
    if (!alive.current) return;
    if (rev.op === 'create') {
      onClose();
      return;
    }
    let content = rev.content;
    try {
      const files = await memory.list(scope);
      const f = files.find((x) => x.path === name);
      if (f) content = f.content;
    } catch {
      // Keep the revision's content.
    }
    if (!alive.current) return;
    setState((s) => (s === 'saving' ? s : 'idle'));
    replaceWith(content);
    history.reload();
  };

  return (
    <div className="flex flex-col gap-3" data-testid="memory-editor">
      <MemoryEditorHeader
        fresh={fresh}
        name={name}
        onName={setName}
        valid={valid}
        renaming={renaming}
        onRenaming={setRenaming}
        renameValid={renameValid}
        onRename={() => void rename()}
        busy={changed || state === 'saving'}
        showHistory={showHistory}
        onToggleHistory={() => setShowHistory((v) => !v)}
        onRemove={() => void remove()}
        canSave={canSave}
        saved={state === 'saved'}
        onSave={save}
        onClose={onClose}
      />

      {((fresh && name !== '' && !valid) || (renaming !== undefined && renaming !== name && !renameValid)) && (
        <p className="text-[12px] text-[var(--pm-danger)]" data-testid="memory-bad-name">
          {t('memory.badName')}
        </p>
      )}
      {(state === 'error' || state === 'tooLarge') && (
        <p className="text-[12px] text-[var(--pm-danger)]" role="alert" data-testid="memory-save-error">
          {state === 'tooLarge' ? t('memory.error.tooLarge', { n: tooBig }) : t('memory.error.save')}
        </p>
      )}

      <NoteConflict note={note} name={name} />
      <div className="overflow-hidden rounded-lg border border-[var(--pm-border)]" style={{ height: 384 }} data-testid="memory-code">
        <CodeEditor
          key={generation}
          path={name || UNNAMED}
          doc={shown}
          base={saved}
          onChange={(text) => {
            // A new saved text is reported too (same document): not an edit.
            const typed = text.doc !== lastDoc.current;
            lastDoc.current = text.doc;
            setEdit(text);
            if (typed) setState((s) => (s === 'saving' ? s : 'idle'));
          }}
          onSave={save}
        />
      </div>

      {name === INDEX_FILE && <p className="text-[12px] text-muted-foreground">{t('memory.indexHint')}</p>}

      {showHistory && <MemoryHistory name={name} revisions={revisions} saved={saved} onUndo={(rev) => void undo(rev)} />}
    </div>
  );
}

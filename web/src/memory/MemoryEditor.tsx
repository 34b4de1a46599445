// The editor of one memory file: its name (a field for a new file), the
// code editor, saving, deleting, and the history with undo.
import { useCallback, useEffect, useRef, useState } from 'react';
import { ArrowLeft, History, PencilLine, Trash2 } from 'lucide-react';
import { useT } from '../locales/I18nContext';
import type { MemoryApi, MemoryScope } from '../client-core/transport';
import type { Confirm } from '../shared/commands';
import { MemoryHistory } from './MemoryHistory';
import { INDEX_FILE, initialContent, scopeKey, UNNAMED, validName } from './model';
import { useShownRequest } from '../lib/requests';
import type { MemoryRevision } from '../client-core/records';
import { CodeEditor, type EditorText } from '../editor/CodeEditor';
import { restoreLineBreaks, withLineBreak } from '../editor/lineBreak';
import { lineDiff } from '../changes/lineDiff';
import { CompactDiff } from '../changes/CompactDiff';

/** What became of the stored note since the editor loaded it: changed elsewhere (with the new content) or deleted. */
type Outside = { kind: 'changed'; content: string } | { kind: 'deleted' };

type SaveState = 'idle' | 'saving' | 'saved' | 'error' | 'tooLarge';

/** The most a note may hold (its UTF-8 bytes), as the server keeps it. */
export const NOTE_LIMIT = 32 * 1024;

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
  const [saved, setSaved] = useState(() => (fresh ? initialContent(props.name) : (props.content ?? '')));
  // The editor's text once changed (compared with the saved text as it is
  // typed, without copying it), and a counter that makes a fresh editor
  // when the content is replaced from outside (an undo).
  const [edit, setEdit] = useState<EditorText | undefined>();
  const [generation, setGeneration] = useState(0);
  const [shown, setShown] = useState(saved);
  const lastDoc = useRef<EditorText['doc'] | undefined>(undefined);
  const changed = edit !== undefined && !edit.same;
  // The stored note is another version than the one being edited; the
  // user chooses what happens before anything is written.
  const [outside, setOutside] = useState<Outside | undefined>();
  const [comparing, setComparing] = useState(false);
  const [state, setState] = useState<SaveState>('idle');
  // The size in KB of a note too large to save.
  const [tooBig, setTooBig] = useState(0);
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
  const canSave = valid && (fresh || changed) && state !== 'saving';

  // "Saved" shows for a moment, then the button reads "Save" again.
  useEffect(() => {
    if (state !== 'saved' || fresh) return;
    const h = setTimeout(() => setState('idle'), 1500);
    return () => clearTimeout(h);
  }, [state, fresh]);

  /** The stored note now: its content, or undefined when it is gone. */
  const storedNow = async (): Promise<string | undefined> => (await memory.list(scope)).find((f) => f.path === name)?.content;

  // The save key reaches the editor's latest state through this ref. An
  // existing note is written only while the stored one is still the text
  // the edit started from, unless the user chose to overwrite.
  const saveRef = useRef<(force?: boolean) => void>(() => {});
  saveRef.current = (force = false) => {
    if (!canSave) return;
    const sent = edit;
    const content = edit ? restoreLineBreaks(saved, edit.text()) : saved;
    const bytes = new TextEncoder().encode(content).length;
    if (bytes > NOTE_LIMIT) {
      setTooBig(Math.ceil(bytes / 1024));
      setState('tooLarge');
      return;
    }
    setState('saving');
    const check =
      fresh || force
        ? Promise.resolve<Outside | undefined>(undefined)
        : storedNow().then((now) => (now === undefined ? { kind: 'deleted' as const } : now === saved ? undefined : { kind: 'changed' as const, content: now }));
    check
      .then((found) => {
        if (!alive.current) return;
        if (found) {
          setOutside(found);
          setState('idle');
          return;
        }
        return memory.write(scope, name, content).then((file) => {
          if (!alive.current) return;
          // A server that answers without the stored file keeps the text sent.
          setSaved(typeof file?.content === 'string' ? file.content : content);
          // Nothing left to save unless the text changed while saving.
          setEdit((cur) => (cur === sent ? undefined : cur));
          setOutside(undefined);
          setComparing(false);
          setState('saved');
          if (fresh) onClose();
          else if (showHistory) history.reload();
        });
      })
      .catch(() => alive.current && setState('error'));
  };

  /** Shows `content` as the stored text, dropping the edit. */
  const replaceWith = (content: string) => {
    setSaved(content);
    setEdit(undefined);
    setShown(content);
    setGeneration((g) => g + 1);
  };
  const takeTheirs = () => {
    if (!outside) return;
    setComparing(false);
    setOutside(undefined);
    if (outside.kind === 'deleted') onClose();
    else replaceWith(outside.content);
  };
  const save = useCallback(() => saveRef.current(), []);

  // The note the manager lists changed while it is open (listed again):
  // shown at once while nothing is edited, else the user is asked.
  const listed = props.content;
  const seenListed = useRef(listed);
  useEffect(() => {
    if (fresh || listed === undefined || listed === seenListed.current) return;
    seenListed.current = listed;
    if (listed === saved) return;
    if (!changed) replaceWith(listed);
    else setOutside({ kind: 'changed', content: listed });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [listed]);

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
      <div className="flex h-9 items-center gap-2">
        <button type="button" className="pm-icon-btn h-8 w-8" aria-label={t('common.back')} data-testid="memory-back" onClick={onClose}>
          <ArrowLeft size={16} />
        </button>
        {fresh ? (
          <input
            autoFocus
            className="pm-input h-8 min-w-0 flex-1 rounded-md px-2 font-mono text-[13px] aria-[invalid=true]:border-[var(--pm-danger)]"
            placeholder="notes.md"
            aria-label={t('memory.fileName')}
            aria-invalid={name !== '' && !valid}
            data-testid="memory-name"
            value={name}
            onChange={(e) => setName(e.target.value.trim())}
          />
        ) : renaming !== undefined ? (
          <input
            autoFocus
            className="pm-input h-8 min-w-0 flex-1 rounded-md px-2 font-mono text-[13px] aria-[invalid=true]:border-[var(--pm-danger)]"
            aria-label={t('memory.fileName')}
            aria-invalid={renaming !== name && !renameValid}
            data-testid="memory-rename-field"
            value={renaming}
            onChange={(e) => setRenaming(e.target.value.trim())}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.nativeEvent.isComposing) void rename();
              else if (e.key === 'Escape') setRenaming(undefined);
            }}
            onBlur={() => setRenaming(undefined)}
          />
        ) : (
          <>
            <code className="min-w-0 truncate text-[14px]" data-testid="memory-name">
              {name}
            </code>
            <button
              type="button"
              className="pm-icon-btn h-7 w-7"
              aria-label={t('agent.rename')}
              data-tip={t('agent.rename')}
              data-testid="memory-rename"
              disabled={changed || state === 'saving'}
              onClick={() => setRenaming(name)}
            >
              <PencilLine size={14} />
            </button>
            <span className="min-w-0 flex-1" />
          </>
        )}
        {!fresh && (
          <>
            <button
              type="button"
              className="pm-btn flex h-8 items-center gap-1.5 rounded-md px-2.5 text-[13px] aria-pressed:bg-[var(--pm-hover)]"
              aria-pressed={showHistory}
              data-testid="memory-history-toggle"
              onClick={() => setShowHistory((v) => !v)}
            >
              <History size={14} /> {t('memory.history')}
            </button>
            <button type="button" className="pm-icon-btn pm-danger h-8 w-8" aria-label={t('memory.delete')} data-tip={t('memory.delete')} data-testid="memory-delete" onClick={() => void remove()}>
              <Trash2 size={15} />
            </button>
          </>
        )}
        <button type="button" className="pm-send ml-auto h-8 rounded-md px-3 text-[13px] font-medium disabled:opacity-50" disabled={!canSave} data-testid="memory-save" onClick={save}>
          {state === 'saved' ? t('common.saved') : t('common.save')}
        </button>
      </div>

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
          <p className="px-3 pt-2 text-[12px] text-[var(--pm-muted-fg)]">{t('agent.bench.compareHint')}</p>
          <CompactDiff diff={lineDiff(withLineBreak(outside.kind === 'changed' ? outside.content : '', '\n'), edit.text())} path={name} />
        </div>
      )}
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

      {name === INDEX_FILE && <p className="text-[12px] text-[var(--pm-muted-fg)]">{t('memory.indexHint')}</p>}

      {showHistory && <MemoryHistory name={name} revisions={revisions} saved={saved} onUndo={(rev) => void undo(rev)} />}
    </div>
  );
}

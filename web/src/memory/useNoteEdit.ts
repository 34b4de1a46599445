// The text of one memory note being edited: the saved text and the edit,
// saving (never over a note changed or deleted elsewhere unless the user
// says so), the "Saved" moment, and the note replaced from outside.
import { useCallback, useEffect, useRef, useState, type RefObject } from 'react';
import type { MemoryApi, MemoryScope } from '../client-core/transport';
import type { EditorText } from '../editor/CodeEditor';
import { restoreLineBreaks } from '../editor/lineBreak';
import { initialContent } from './model';

/** What became of the stored note since the editor loaded it: changed elsewhere (with the new content) or deleted. */
export type Outside = { kind: 'changed'; content: string } | { kind: 'deleted' };

export type SaveState = 'idle' | 'saving' | 'saved' | 'error' | 'tooLarge';

/** The most a note may hold (its UTF-8 bytes), as the server keeps it. */
export const NOTE_LIMIT = 32 * 1024;

export function useNoteEdit(opts: {
  memory: MemoryApi;
  scope: MemoryScope;
  name: string;
  fresh: boolean;
  /** Whether the name may be saved under. */
  valid: boolean;
  /** The stored content of an existing note when the editor opens. */
  initial?: string;
  /** The stored content as the manager lists it now. */
  listed?: string;
  alive: RefObject<boolean>;
  onClose: () => void;
  /** An existing note was written. */
  afterSave: () => void;
}) {
  const { memory, scope, name, fresh, valid, initial, listed, alive, onClose, afterSave } = opts;
  const [saved, setSaved] = useState(() => (fresh ? initialContent(name) : (initial ?? '')));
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
          else afterSave();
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
  const seenListed = useRef(listed);
  useEffect(() => {
    if (fresh || listed === undefined || listed === seenListed.current) return;
    seenListed.current = listed;
    if (listed === saved) return;
    if (!changed) replaceWith(listed);
    else setOutside({ kind: 'changed', content: listed });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [listed]);

  return { saved, edit, setEdit, generation, shown, lastDoc, changed, outside, comparing, setComparing, state, setState, tooBig, canSave, saveRef, save, replaceWith, takeTheirs };
}

// One file of the files tab: its content (editable when the transport can
// write files), its diff when the agent changed it, or why it is not shown.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTransport } from '../shared/context';
import { isTooLarge } from '../client-core/clientError';
import { useT } from '../locales/I18nContext';
import { CodeEditor, type EditorText } from '../editor/CodeEditor';
import { restoreLineBreaks, withLineBreak } from '../editor/lineBreak';
import { indentUnitFor } from '../editor/indent';
import { lineDiff } from '../changes/lineDiff';
import { plural } from '../locales/i18n';
import { useDrafts, type Draft } from './drafts';
import { FileText, GitCompare, Save, Undo2 } from 'lucide-react';
import { useRequest, useRequestCache } from './cache';
import { canSave, countLines, hashBytes, loadFile, type LoadedFile } from './load';
import { CompactDiff as DiffBlock } from '../changes/CompactDiff';
import { Spinner } from './Spinner';

export type SaveStatus = 'idle' | 'saving' | 'saved' | 'error' | 'tooLarge';

/** The most a save may write (bytes), as the server takes it. */
export const SAVE_LIMIT = 4 * 1024 * 1024;

export function PathText(props: { path: string; className?: string }) {
  // Cut from the left when long: the file name stays visible.
  return (
    <span dir="rtl" className={`truncate text-left ${props.className ?? 'min-w-0'}`} title={props.path}>
      <bdi>{props.path}</bdi>
    </span>
  );
}

export function UnsavedDot(props: { label: string }) {
  return <span className="inline-block size-2 shrink-0 rounded-full bg-[var(--pm-fg)]" title={props.label} aria-label={props.label} role="img" data-testid="unsaved-dot" />;
}

/** What a draft's base has become on disk: still there, changed by another writer, or gone. */
export type Outside = 'same' | 'changed' | 'deleted';

/** How the version on disk stands to the version a draft was made from. */
export function outsideState(draft: Draft | undefined, loaded: LoadedFile | undefined): Outside {
  if (!draft || !loaded) return 'same';
  if (loaded.kind === 'missing') return 'deleted';
  return loaded.kind === 'text' && loaded.hash === draft.baseHash ? 'same' : 'changed';
}

/** The version a save expects on disk: a text's hash, or that there is no file. */
const versionOf = (f: LoadedFile): string => (f.kind === 'text' ? f.hash : f.kind);

export function FileView(props: { threadId: string; path: string; version: number; diff?: string; onDirty: (dirty: boolean) => void }) {
  const t = useT();
  const tr = useTransport();
  const cache = useRequestCache();
  const drafts = useDrafts();
  const { threadId, path, version } = props;
  const key = ['file', threadId, path, version] as const;
  const read = useCallback(() => loadFile((id, p) => tr.readFile!(id, p), threadId, path), [tr, threadId, path]);
  const file = useRequest<LoadedFile>(key, read, { keep: true });
  const [view, setView] = useState<'content' | 'diff' | 'compare'>('content');
  // The unsaved edit lives in the page's drafts, so that it outlives this
  // view; the state here only follows it.
  const [draft, setDraft] = useState<Draft | undefined>(() => drafts.get(threadId, path));
  const [status, setStatus] = useState<SaveStatus>('idle');
  const saving = useRef(false);

  // A file shown before is read again when its view comes back: another
  // writer (a terminal, another tab) may have changed it meanwhile.
  const hadData = useRef(file.data !== undefined);
  const reloadFile = file.reload;
  useEffect(() => {
    if (hadData.current) reloadFile();
  }, [reloadFile]);

  const loaded = file.data;
  const outside = outsideState(draft, loaded);
  // While the file on disk is another version than the draft's, the draft
  // stays shown and compared with its own base.
  const text = loaded?.kind === 'text' ? loaded : undefined;
  const editBase = draft !== undefined ? draft.base : text?.text;
  const writable = !!tr.writeFile && (outside !== 'same' ? draft !== undefined : canSave(loaded));
  const indentUnit = useMemo(() => (editBase !== undefined ? indentUnitFor(path, editBase) : undefined), [path, editBase]);
  const dirty = draft !== undefined && editBase !== undefined && !draft.edit.same;

  const onDirty = useRef(props.onDirty);
  onDirty.current = props.onDirty;
  useEffect(() => onDirty.current(dirty), [dirty]);
  useEffect(() => () => onDirty.current(false), []);

  const onChange = useCallback(
    (edit: EditorText) => {
      const from = drafts.get(threadId, path);
      // A draft keeps the version it was made from until it is saved or dropped.
      const base = from ? { base: from.base, baseHash: from.baseHash } : text ? { base: text.text, baseHash: text.hash } : undefined;
      if (!base) return;
      const next = edit.same ? undefined : { edit, ...base, lineBreak: '\n' };
      if (next) drafts.set(threadId, path, next);
      else drafts.drop(threadId, path);
      setDraft(next);
      if (!saving.current) setStatus('idle');
    },
    [drafts, threadId, path, text],
  );

  const discard = () => {
    drafts.drop(threadId, path);
    setDraft(undefined);
    setStatus('idle');
    setView('content');
  };

  /**
   * Writes the draft, when the file on disk is still the version `expect`
   * names (the draft's base unless the user chose to overwrite another):
   * the file is read again first, and a different version is shown instead
   * of being written over.
   */
  const save = async (expect?: string) => {
    if (!dirty || saving.current || draft === undefined || !tr.writeFile) return;
    const edit = draft.edit;
    const body = restoreLineBreaks(draft.base, edit.text());
    const bytes = new TextEncoder().encode(body);
    if (bytes.length > SAVE_LIMIT) {
      setStatus('tooLarge');
      return;
    }
    const at = [...key];
    saving.current = true;
    setStatus('saving');
    try {
      const now = await read();
      if (versionOf(now) !== (expect ?? draft.baseHash)) {
        cache.set(at, now);
        setStatus('idle');
        return;
      }
      await tr.writeFile(threadId, path, body);
      const hash = hashBytes(bytes);
      cache.set(at, { kind: 'text', text: body, lines: countLines(body), hash } satisfies LoadedFile);
      // Kept when the text changed meanwhile, then based on what was written.
      const cur = drafts.get(threadId, path);
      if (cur?.edit === edit) {
        drafts.drop(threadId, path);
        setDraft(undefined);
      } else if (cur) {
        const rebased = { ...cur, base: body, baseHash: hash };
        drafts.set(threadId, path, rebased);
        setDraft(rebased);
      }
      setView('content');
      setStatus('saved');
    } catch (err) {
      setStatus(isTooLarge(err) ? 'tooLarge' : 'error');
    } finally {
      saving.current = false;
    }
  };
  const saveRef = useRef(save);
  saveRef.current = save;
  const onSave = useCallback(() => void saveRef.current(), []);
  const overwrite = () => loaded && void save(versionOf(loaded));

  const hasDiff = !!props.diff;
  const showDiff = hasDiff && view === 'diff';
  const comparing = view === 'compare' && outside !== 'same' && draft !== undefined;
  const lines = draft !== undefined ? draft.edit.lines : (text?.lines ?? 0);

  let body;
  if (comparing)
    body = (
      <div className="p-3" data-testid="file-compare">
        <p className="pb-2 text-[12px] text-muted-foreground">{t('agent.bench.compareHint')}</p>
        <DiffBlock diff={lineDiff(withLineBreak(text?.text ?? '', '\n'), draft.edit.text())} path={path} />
      </div>
    );
  else if (showDiff)
    body = (
      <div className="p-3">
        <DiffBlock diff={props.diff!} path={path} />
      </div>
    );
  else if (loaded === undefined && file.error !== undefined) body = <Note>{t('agent.bench.loadFailed')}</Note>;
  else if (loaded === undefined)
    body = (
      <div className="grid h-full place-items-center">
        <Spinner />
      </div>
    );
  else if (writable && draft !== undefined && outside !== 'same') body = <CodeEditor path={path} doc={draft.edit.doc} base={draft.base} indentUnit={indentUnit} onChange={onChange} onSave={onSave} />;
  else if (loaded.kind === 'missing') body = <Note>{t('agent.bench.missing')}</Note>;
  else if (loaded.kind === 'image') body = <ImagePreview mime={loaded.mime} bytes={loaded.bytes} path={path} />;
  else if (loaded.kind === 'binary') body = <Note>{t('agent.bench.binary')}</Note>;
  else if (loaded.kind === 'large') body = <Note>{t('agent.bench.tooLarge')}</Note>;
  else if (writable) body = <CodeEditor path={path} doc={draft?.edit.doc ?? loaded.text} base={editBase} indentUnit={indentUnit} onChange={onChange} onSave={onSave} />;
  else body = <ReadOnlyText text={loaded.text} />;

  return (
    <div className="flex h-full min-w-0 flex-1 flex-col" data-testid="file-view" data-path={path}>
      <div className="@container flex h-9 shrink-0 items-center gap-2 overflow-hidden border-b border-[var(--pm-border)] px-3 text-[12px]">
        {dirty && <UnsavedDot label={t('agent.bench.unsaved')} />}
        <PathText path={path} className="min-w-[3rem] flex-1 font-mono text-[var(--pm-fg)]" />
        {(text?.lossy || text?.utf16) && (
          <span className="min-w-0 shrink truncate text-muted-foreground" data-testid="file-readonly" title={t(text.utf16 ? 'agent.editor.utf16' : 'agent.editor.notUtf8')}>
            {t(text.utf16 ? 'agent.editor.utf16' : 'agent.editor.notUtf8')}
          </span>
        )}
        {(text || draft) && !showDiff && (
          <span className={`shrink-0 text-muted-foreground ${dirty || hasDiff ? 'hidden @[30rem]:inline' : ''}`} data-testid="file-lines">
            {t(plural('agent.bench.lines', lines), { n: lines })}
          </span>
        )}
        {writable && !showDiff && (dirty || status === 'saving' || status === 'error' || status === 'tooLarge') && (
          <>
            {(status === 'error' || status === 'tooLarge') && (
              <span className="min-w-0 truncate text-[var(--pm-danger)]" role="alert" title={t(status === 'tooLarge' ? 'agent.bench.saveTooLarge' : 'agent.bench.saveFailed')}>
                {t(status === 'tooLarge' ? 'agent.bench.saveTooLarge' : 'agent.bench.saveFailed')}
              </span>
            )}
            {/* Narrow headers show the buttons as icons (their names stay). */}
            <button
              type="button"
              className="pm-btn inline-flex h-6 shrink-0 items-center rounded-md px-1.5 @[30rem]:px-2"
              aria-label={t('agent.bench.discard')}
              disabled={status === 'saving'}
              onClick={discard}
              data-testid="file-discard"
            >
              <Undo2 size={13} className="@[30rem]:hidden" aria-hidden />
              <span className="hidden @[30rem]:inline">{t('agent.bench.discard')}</span>
            </button>
            <button
              type="button"
              className="pm-btn inline-flex h-6 shrink-0 items-center gap-1.5 rounded-md px-1.5 @[30rem]:px-2"
              aria-label={t('agent.bench.save')}
              data-tip={t('agent.bench.saveHint')}
              onClick={onSave}
              data-testid="file-save"
            >
              {status === 'saving' ? <Spinner className="size-3" /> : <Save size={13} className="@[30rem]:hidden" aria-hidden />}
              <span className="hidden @[30rem]:inline">{t('agent.bench.save')}</span>
            </button>
          </>
        )}
        {hasDiff && (
          <div role="radiogroup" className="flex shrink-0 rounded-md border border-[var(--pm-border)] p-0.5" data-testid="file-view-toggle">
            {(['content', 'diff'] as const).map((v) => (
              <button
                key={v}
                type="button"
                role="radio"
                aria-checked={view === v}
                aria-label={t(`agent.bench.${v}`)}
                data-tip={t(`agent.bench.${v}`)}
                className={`inline-flex h-5 items-center rounded px-1.5 text-[11.5px] ${view === v ? 'bg-[var(--pm-hover)] text-[var(--pm-fg)]' : 'text-muted-foreground'}`}
                onClick={() => setView(v)}
              >
                {v === 'content' ? <FileText size={12} className="@[30rem]:hidden" aria-hidden /> : <GitCompare size={12} className="@[30rem]:hidden" aria-hidden />}
                <span className="hidden @[30rem]:inline">{t(`agent.bench.${v}`)}</span>
              </button>
            ))}
          </div>
        )}
      </div>
      {dirty && outside !== 'same' && (
        <div
          className="flex shrink-0 flex-wrap items-center gap-2 border-b border-[var(--pm-border)] bg-[var(--pm-surface-muted,var(--pm-surface))] px-3 py-1.5 text-[12px]"
          role="alert"
          data-testid="file-conflict"
          data-kind={outside}
        >
          <span className="min-w-[12rem] flex-1">{t(outside === 'deleted' ? 'agent.bench.deletedOutside' : 'agent.bench.changedOutside')}</span>
          <button type="button" className="pm-btn h-6 shrink-0 rounded-md px-2" disabled={status === 'saving'} onClick={overwrite} data-testid="conflict-keep">
            {t(outside === 'deleted' ? 'agent.bench.recreate' : 'agent.bench.keepMine')}
          </button>
          <button type="button" className="pm-btn h-6 shrink-0 rounded-md px-2" disabled={status === 'saving'} onClick={discard} data-testid="conflict-take">
            {t(outside === 'deleted' ? 'agent.bench.dropMine' : 'agent.bench.takeTheirs')}
          </button>
          <button type="button" className="pm-btn h-6 shrink-0 rounded-md px-2" aria-pressed={comparing} onClick={() => setView(comparing ? 'content' : 'compare')} data-testid="conflict-compare">
            {t(comparing ? 'agent.bench.backToEdit' : 'agent.bench.compare')}
          </button>
        </div>
      )}
      <div className="min-h-0 flex-1 overflow-auto">{body}</div>
    </div>
  );
}

/** A picture file, drawn from its bytes. */
function ImagePreview(props: { mime: string; bytes: Uint8Array; path: string }) {
  const [url, setUrl] = useState<string>();
  useEffect(() => {
    const u = URL.createObjectURL(new Blob([props.bytes as BlobPart], { type: props.mime }));
    setUrl(u);
    return () => URL.revokeObjectURL(u);
  }, [props.bytes, props.mime]);
  return (
    <div className="grid h-full place-items-center p-6" data-testid="file-image">
      {url && <img src={url} alt={props.path} className="max-h-full max-w-full object-contain" />}
    </div>
  );
}

function Note(props: { children: React.ReactNode }) {
  return <div className="grid h-full place-items-center p-6 text-center text-ui text-muted-foreground">{props.children}</div>;
}

function ReadOnlyText(props: { text: string }) {
  const lines = props.text.split('\n');
  if (lines.length > 1 && lines[lines.length - 1] === '') lines.pop();
  return (
    <div className="flex min-w-max py-3 font-mono text-[12px] leading-5" data-testid="file-text">
      <div className="sticky left-0 shrink-0 select-none bg-[var(--pm-bg)] pl-2 pr-3 text-right text-[color-mix(in_srgb,var(--pm-muted-fg)_60%,transparent)]" aria-hidden>
        {lines.map((_, i) => (
          <div key={i}>{i + 1}</div>
        ))}
      </div>
      <pre className="pr-4">{props.text}</pre>
    </div>
  );
}

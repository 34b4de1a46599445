// One file of the files tab: its content (editable when the transport can
// write files), its diff when the agent changed it, or why it is not shown.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTransport } from '../shared/context';
import { useT } from '../locales/I18nContext';
import { CodeEditor, type EditorText } from '../editor/CodeEditor';
import { detectLineBreak } from '../editor/lineBreak';
import { useDrafts, type Draft } from './drafts';
import { FileText, GitCompare, Save, Undo2 } from 'lucide-react';
import { useRequest, useRequestCache } from './cache';
import { canSave, loadFile, type LoadedFile } from './load';
import { CompactDiff as DiffBlock } from '../changes/CompactDiff';
import { Spinner } from './Spinner';

export type SaveStatus = 'idle' | 'saving' | 'saved' | 'error';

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

export function FileView(props: { threadId: string; path: string; version: number; diff?: string; onDirty: (dirty: boolean) => void }) {
  const t = useT();
  const tr = useTransport();
  const cache = useRequestCache();
  const drafts = useDrafts();
  const { threadId, path, version } = props;
  const key = ['file', threadId, path, version] as const;
  const file = useRequest<LoadedFile>(key, () => loadFile((id, p) => tr.readFile!(id, p), threadId, path), { keep: true });
  const [view, setView] = useState<'content' | 'diff'>('content');
  // The unsaved edit lives in the page's drafts, so that it outlives this
  // view; the state here only follows it.
  const [draft, setDraft] = useState<Draft | undefined>(() => drafts.get(threadId, path));
  const [status, setStatus] = useState<SaveStatus>('idle');
  const saving = useRef(false);

  const loaded = file.data;
  const text = loaded?.kind === 'text' ? loaded : undefined;
  const writable = !!tr.writeFile && canSave(loaded);
  const lineBreak = useMemo(() => (text ? detectLineBreak(text.text) : '\n'), [text]);
  const dirty = draft !== undefined && text !== undefined && !draft.edit.same;

  const onDirty = useRef(props.onDirty);
  onDirty.current = props.onDirty;
  useEffect(() => onDirty.current(dirty), [dirty]);
  useEffect(() => () => onDirty.current(false), []);

  const onChange = useCallback(
    (edit: EditorText) => {
      if (!text) return;
      const next = edit.same ? undefined : { edit, base: text.text, lineBreak };
      if (next) drafts.set(threadId, path, next);
      else drafts.drop(threadId, path);
      setDraft(next);
      if (!saving.current) setStatus('idle');
    },
    [drafts, threadId, path, text, lineBreak],
  );

  const discard = () => {
    drafts.drop(threadId, path);
    setDraft(undefined);
    setStatus('idle');
  };

  const save = async () => {
    // Never write back a file that was not loaded whole and exactly.
    if (!dirty || saving.current || draft === undefined || !canSave(loaded) || !tr.writeFile) return;
    const edit = draft.edit;
    const body = edit.text();
    const at = [...key];
    saving.current = true;
    setStatus('saving');
    try {
      await tr.writeFile(threadId, path, body);
      cache.set(at, { kind: 'text', text: body, lines: edit.lines } satisfies LoadedFile);
      // Kept when the text changed meanwhile (it is compared with the new base).
      if (drafts.get(threadId, path)?.edit === edit) {
        drafts.drop(threadId, path);
        setDraft(undefined);
      }
      setStatus('saved');
    } catch {
      setStatus('error');
    } finally {
      saving.current = false;
    }
  };
  const saveRef = useRef(save);
  saveRef.current = save;
  const onSave = useCallback(() => void saveRef.current(), []);

  const hasDiff = !!props.diff;
  const showDiff = hasDiff && view === 'diff';
  const lines = text ? (draft !== undefined ? draft.edit.lines : text.lines) : 0;

  let body;
  if (showDiff)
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
  else if (loaded.kind === 'binary') body = <Note>{t('agent.bench.binary')}</Note>;
  else if (loaded.kind === 'large') body = <Note>{t('agent.bench.tooLarge')}</Note>;
  else if (writable) body = <CodeEditor path={path} doc={draft?.edit.doc ?? loaded.text} base={loaded.text} lineBreak={lineBreak} onChange={onChange} onSave={onSave} />;
  else body = <ReadOnlyText text={loaded.text} />;

  return (
    <div className="flex h-full min-w-0 flex-1 flex-col" data-testid="file-view" data-path={path}>
      <div className="@container flex h-9 shrink-0 items-center gap-2 overflow-hidden border-b border-[var(--pm-border)] px-3 text-[12px]">
        {dirty && <UnsavedDot label={t('agent.bench.unsaved')} />}
        <PathText path={path} className="min-w-[6rem] flex-1 font-mono text-[var(--pm-fg)]" />
        {text?.lossy && (
          <span className="min-w-0 shrink truncate text-[var(--pm-muted-fg)]" data-testid="file-readonly" title={t('agent.editor.notUtf8')}>
            {t('agent.editor.notUtf8')}
          </span>
        )}
        {text && !showDiff && (
          <span className={`shrink-0 text-[var(--pm-muted-fg)] ${dirty || hasDiff ? 'hidden @[30rem]:inline' : ''}`} data-testid="file-lines">
            {t('agent.bench.lines', { n: lines })}
          </span>
        )}
        {writable && !showDiff && (dirty || status === 'saving' || status === 'error') && (
          <>
            {status === 'error' && (
              <span className="shrink-0 text-[var(--pm-danger)]" role="alert">
                {t('agent.bench.saveFailed')}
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
                className={`inline-flex h-5 items-center rounded px-1.5 text-[11.5px] ${view === v ? 'bg-[var(--pm-hover)] text-[var(--pm-fg)]' : 'text-[var(--pm-muted-fg)]'}`}
                onClick={() => setView(v)}
              >
                {v === 'content' ? <FileText size={12} className="@[30rem]:hidden" aria-hidden /> : <GitCompare size={12} className="@[30rem]:hidden" aria-hidden />}
                <span className="hidden @[30rem]:inline">{t(`agent.bench.${v}`)}</span>
              </button>
            ))}
          </div>
        )}
      </div>
      <div className="min-h-0 flex-1 overflow-auto">{body}</div>
    </div>
  );
}

function Note(props: { children: React.ReactNode }) {
  return <div className="grid h-full place-items-center p-6 text-center text-[13px] text-[var(--pm-muted-fg)]">{props.children}</div>;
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

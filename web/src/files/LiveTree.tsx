// The live tree of the working folder over listDir, beside the file view.
// Folders load their own listing when opened; where the transport can
// create, move and delete entries, the tree edits the folder too
// (useTreeEdits). The tree is one flat list of rows of which only those
// near the view are drawn (TreeView, Row: a folder of tens of thousands of
// entries stays quick), with one focus stop and the arrow keys moving
// through it.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { FilePlus, FolderPlus, RefreshCw } from 'lucide-react';
import type { Listing } from '../client-core/records';
import { useTransport } from '../shared/context';
import { useT } from '../locales/I18nContext';
import { PaneHandle, usePaneWidth } from '../shared/PaneResizer';
import { useRequest, useRequestCache, type Key } from './cache';
import { treeRows, type Loaded } from './treeRows';
import { FileView } from './FileView';
import { parentOf, relativeChangePath, ROOT, withAncestors } from './paths';
import { TreeView } from './TreeView';
import { useTreeEdits } from './useTreeEdits';
import type { Confirm } from './treeCtx';

export type { Confirm } from './treeCtx';
export type { EntryType } from './treeRows';

export const FILETREE_LIMITS = { initial: 220, min: 140, max: 420 };
/** The width the file view keeps beside the tree in a narrow panel. */
const FILE_VIEW_MIN = 200;

export const listKey = (threadId: string, dir: string): Key => ['ls', threadId, dir];

export function LiveTree(props: {
  threadId: string;
  root: Listing;
  changedPaths: string[];
  version: number;
  path?: string;
  diffFor: (path: string) => string | undefined;
  onSelect: (path: string) => void;
  confirm: Confirm;
}) {
  const t = useT();
  const tr = useTransport();
  const cache = useRequestCache();
  const { threadId, confirm } = props;
  const editable = !!(tr.createEntry && tr.moveEntry && tr.deleteEntry);
  const pane = usePaneWidth('filetree', FILETREE_LIMITS);
  const selected = props.path ?? '';

  // Listings, and the files shown: another writer may have changed any of them.
  const reload = () => cache.reloadWhere((k) => (k[0] === 'ls' || k[0] === 'file') && k[1] === threadId);

  // The agent finished a command or an edit: list every cached folder again.
  const firstVersion = useRef(props.version);
  useEffect(() => {
    if (props.version !== firstVersion.current) {
      firstVersion.current = NaN;
      reload();
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.version]);

  const changed = useMemo(() => new Set(props.changedPaths.map(relativeChangePath)), [props.changedPaths]);
  const { ctx, open, setOpen, current, setCurrent, edit, error, setDirty } = useTreeEdits({ threadId, selected, editable, changed, confirm, reload, onSelect: props.onSelect });

  // A file chosen from outside (an artifact's "Show in files", a diff's
  // "Open in files"): its folders open and its row scrolls into view once
  // their listings are there.
  const treeRef = useRef<HTMLDivElement>(null);
  const reveal = useRef<string | null>(null);
  useEffect(() => {
    if (!selected) return;
    reveal.current = selected;
    const dir = parentOf(selected);
    setOpen((s) => (withAncestors(dir).every((d) => s.has(d)) ? s : new Set([...s, ...withAncestors(dir)])));
    setCurrent(dir);
  }, [selected, setCurrent, setOpen]);
  const creatingAtRoot = !!edit && 'create' in edit && edit.create === ROOT;
  const rootEmpty = (props.root.entries ?? []).length === 0;

  // The listings of the open folders, as their loaders report them.
  const [listings, setListings] = useState<ReadonlyMap<string, Loaded>>(() => new Map());
  const report = useCallback((dir: string, got: Loaded) => {
    setListings((m) => {
      const cur = m.get(dir);
      if (cur && cur.data === got.data && cur.error === got.error) return m;
      return new Map(m).set(dir, got);
    });
  }, []);
  const creating = edit && 'create' in edit ? { dir: edit.create, type: edit.type } : undefined;
  const rows = useMemo(() => treeRows(props.root, listings, open, creating), [props.root, listings, open, creating?.dir, creating?.type]); // eslint-disable-line react-hooks/exhaustive-deps

  const ctxRef = useRef(ctx);
  ctxRef.current = ctx;

  // In a narrow panel the tree gives way, so that the file view and its Save stay in view.
  const box = useRef<HTMLDivElement>(null);
  const [boxWidth, setBoxWidth] = useState(0);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(() => setBoxWidth(el.clientWidth));
    ro.observe(el);
    setBoxWidth(el.clientWidth);
    return () => ro.disconnect();
  }, []);
  const treeWidth = boxWidth > 0 ? Math.max(FILETREE_LIMITS.min, Math.min(pane.width, boxWidth - FILE_VIEW_MIN)) : pane.width;

  return (
    <div ref={box} className="flex h-full min-h-0" data-testid="files-live">
      <nav className="flex min-h-0 shrink-0 flex-col" style={{ width: treeWidth }} aria-label={t('agent.bench.files')}>
        <div className="flex h-9 shrink-0 items-center gap-0.5 border-b border-[var(--pm-border)] px-2">
          <button
            type="button"
            className="flex min-w-0 flex-1 items-baseline gap-1.5 rounded px-1 text-left text-[12px] font-medium"
            title={`${t('agent.bench.workspace')} /workspace`}
            onClick={() => setCurrent(ROOT)}
          >
            <span className="shrink-0">{t('agent.bench.workspace')}</span>
            <span className="min-w-0 truncate font-mono text-[11px] text-muted-foreground">/workspace</span>
          </button>
          {editable && (
            <>
              <IconButton label={t('agent.bench.newFile')} onClick={() => ctx.startCreate(current, 'file')}>
                <FilePlus size={14} />
              </IconButton>
              <IconButton label={t('agent.bench.newFolder')} onClick={() => ctx.startCreate(current, 'dir')}>
                <FolderPlus size={14} />
              </IconButton>
            </>
          )}
          <IconButton label={t('agent.bench.refresh')} onClick={reload}>
            <RefreshCw size={14} />
          </IconButton>
        </div>
        {error && (
          <div className="shrink-0 px-3 py-1.5 text-[12px] text-[var(--pm-danger)]" role="alert" data-testid="files-error">
            {error}
          </div>
        )}
        {[...open].map((dir) => (
          <FolderLoader key={dir} threadId={threadId} dir={dir} report={report} />
        ))}
        {rootEmpty && !creatingAtRoot ? (
          <div className="min-h-0 flex-1 p-1" role="tree" data-testid="file-tree" aria-label={t('agent.bench.files')}>
            <p className="p-3 text-[12px] text-muted-foreground">{t('agent.bench.emptyWorkspace')}</p>
          </div>
        ) : (
          <TreeView rows={rows} ctx={ctxRef} treeRef={treeRef} reveal={reveal} />
        )}
      </nav>
      <PaneHandle pane={pane} edge="right" label={t('agent.bench.resize')} />
      {selected ? (
        <FileView key={`${threadId}\n${selected}`} threadId={threadId} path={selected} version={props.version} diff={props.diffFor(selected)} onDirty={setDirty} />
      ) : (
        <div className="grid flex-1 place-items-center p-6 text-center text-ui text-muted-foreground">{t('agent.bench.selectFile')}</div>
      )}
    </div>
  );
}

function IconButton(props: { label: string; onClick: () => void; children: ReactNode }) {
  return (
    <button type="button" className="pm-icon-btn size-6 shrink-0" aria-label={props.label} onClick={props.onClick}>
      {props.children}
    </button>
  );
}

/** Loads one open folder's listing (kept in the request cache) and reports it to the tree. */
function FolderLoader(props: { threadId: string; dir: string; report: (dir: string, got: Loaded) => void }) {
  const tr = useTransport();
  const { threadId, dir, report } = props;
  const ls = useRequest<Listing>(listKey(threadId, dir), () => tr.listDir!(threadId, dir));
  const { data, error } = ls;
  useEffect(() => report(dir, { data, error }), [report, dir, data, error]);
  return null;
}

// The live tree of the working folder over listDir, beside the file view.
// Folders load their own listing when opened; where the transport can
// create, move and delete entries, the tree edits the folder too.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { ChevronRight, File, FilePlus, Folder, FolderOpen, FolderPlus, Link2, MoreHorizontal, RefreshCw } from 'lucide-react';
import type { Listing } from '../client-core/records';
import { errorCode } from '../client-core/client-error';
import { useTransport } from '../shared/context';
import { useT } from '../locales/I18nContext';
import type { CatalogKey } from '../locales/i18n';
import { Menu, type MenuEntry } from '../design-system';
import { PaneHandle, usePaneWidth } from '../shared/PaneResizer';
import { useRequest, useRequestCache, type Key } from './cache';
import { FileView, UnsavedDot } from './FileView';
import { useDrafts } from './drafts';
import { NameField } from './NameField';
import { Spinner } from './Spinner';
import { isUnder, joinPath, lastSegment, moveUnder, parentOf, relativeChangePath, ROOT, withAncestors } from './paths';

export type Confirm = (message: string) => Promise<boolean>;
export type EntryType = 'file' | 'dir';
type Edit = { create: string; type: EntryType } | { rename: string; type: EntryType } | null;

export const FILETREE_LIMITS = { initial: 220, min: 140, max: 420 };

export const listKey = (threadId: string, dir: string): Key => ['ls', threadId, dir];

export function opErrorKey(err: unknown): CatalogKey {
  const code = errorCode(err);
  return code === 'file_exists' ? 'agent.bench.exists' : code === 'invalid_path' ? 'agent.bench.invalidPath' : 'agent.bench.opFailed';
}

interface TreeCtx {
  threadId: string;
  editable: boolean;
  open: Set<string>;
  selected: string;
  dirty: boolean;
  changed: Set<string>;
  edit: Edit;
  toggle: (dir: string) => void;
  select: (path: string) => Promise<void>;
  startCreate: (dir: string, type: EntryType) => void;
  startRename: (path: string, type: EntryType) => void;
  remove: (path: string, type: EntryType) => Promise<void>;
  submitCreate: (dir: string, name: string, type: EntryType) => Promise<void>;
  submitRename: (path: string, name: string, type: EntryType) => Promise<void>;
  cancelEdit: () => void;
}

const ROW = 'group flex h-7 w-full items-center gap-1.5 rounded-md pr-1 text-left text-[13px] outline-none hover:bg-[var(--pm-hover)] focus-visible:bg-[var(--pm-hover)]';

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
  const [open, setOpen] = useState<Set<string>>(() => new Set());
  const [current, setCurrent] = useState<string>(ROOT);
  const [edit, setEdit] = useState<Edit>(null);
  const [error, setError] = useState<string | null>(null);
  const [dirty, setDirty] = useState(false);
  const drafts = useDrafts();
  const selected = props.path ?? '';
  const dirtyRef = useRef(dirty);
  dirtyRef.current = dirty;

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
  }, [selected]);
  useEffect(() => {
    const want = reveal.current;
    if (!want) return;
    const row = [...(treeRef.current?.querySelectorAll<HTMLElement>('[data-testid=tree-file]') ?? [])].find((e) => e.dataset.path === want);
    if (!row) return;
    reveal.current = null;
    row.scrollIntoView?.({ block: 'nearest' });
  });

  const mayLeave = async () => {
    if (!dirtyRef.current) return true;
    if (!(await confirm(t('agent.bench.discardConfirm')))) return false;
    if (selected) drafts.drop(threadId, selected);
    setDirty(false);
    return true;
  };

  const openWith = (dir: string) =>
    setOpen((s) => {
      const n = new Set(s);
      for (const d of withAncestors(dir)) n.add(d);
      return n;
    });

  const run = async (op: () => Promise<void>) => {
    setError(null);
    try {
      await op();
    } catch (err) {
      setError(t(opErrorKey(err)));
    } finally {
      reload();
    }
  };

  const ctx: TreeCtx = {
    threadId,
    editable,
    open,
    selected,
    dirty,
    changed,
    edit,
    toggle(dir) {
      setCurrent(dir);
      setOpen((s) => {
        const n = new Set(s);
        if (n.has(dir)) n.delete(dir);
        else n.add(dir);
        return n;
      });
    },
    async select(path) {
      setCurrent(parentOf(path));
      // Choosing the open file again reads it again.
      if (path === selected) return cache.reloadWhere((k) => k[0] === 'file' && k[1] === threadId && k[2] === path);
      if (!(await mayLeave())) return;
      props.onSelect(path);
    },
    startCreate(dir, type) {
      openWith(dir);
      setCurrent(dir);
      setEdit({ create: dir, type });
    },
    startRename(path, type) {
      setEdit({ rename: path, type });
    },
    async remove(path, type) {
      const name = lastSegment(path);
      const q = type === 'dir' ? t('agent.bench.deleteDirConfirm', { name }) : t('agent.bench.deleteConfirm', { name });
      if (!(await confirm(q))) return;
      await run(async () => {
        await tr.deleteEntry!(threadId, path);
        setOpen((s) => new Set([...s].filter((d) => !isUnder(d, path))));
        setCurrent((c) => (isUnder(c, path) ? parentOf(path) : c));
        if (selected && isUnder(selected, path)) {
          drafts.drop(threadId, selected);
          setDirty(false);
          props.onSelect('');
        }
      });
    },
    async submitCreate(dir, name, type) {
      setEdit(null);
      const path = joinPath(dir, name);
      await run(async () => {
        await tr.createEntry!(threadId, path, type);
        openWith(type === 'dir' ? path : dir);
        if (type === 'dir') setCurrent(path);
        else if (await mayLeave()) props.onSelect(path);
      });
    },
    async submitRename(path, name) {
      setEdit(null);
      const to = joinPath(parentOf(path), name);
      if (selected && isUnder(selected, path) && !(await mayLeave())) return;
      await run(async () => {
        await tr.moveEntry!(threadId, path, to);
        setOpen((s) => new Set([...s].map((d) => moveUnder(d, path, to))));
        setCurrent((c) => moveUnder(c, path, to));
        if (selected && isUnder(selected, path)) props.onSelect(moveUnder(selected, path, to));
      });
    },
    cancelEdit() {
      setEdit(null);
    },
  };

  const creatingAtRoot = !!edit && 'create' in edit && edit.create === ROOT;
  const rootEmpty = (props.root.entries ?? []).length === 0;

  return (
    <div className="flex h-full min-h-0" data-testid="files-live">
      <nav className="flex min-h-0 shrink-0 flex-col" style={{ width: pane.width }} aria-label={t('agent.bench.files')}>
        <div className="flex h-9 shrink-0 items-center gap-0.5 border-b border-[var(--pm-border)] px-2">
          <button
            type="button"
            className="flex min-w-0 flex-1 items-baseline gap-1.5 rounded px-1 text-left text-[12px] font-medium"
            title={`${t('agent.bench.workspace')} /workspace`}
            onClick={() => setCurrent(ROOT)}
          >
            <span className="shrink-0">{t('agent.bench.workspace')}</span>
            <span className="min-w-0 truncate font-mono text-[11px] text-[var(--pm-muted-fg)]">/workspace</span>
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
        <div ref={treeRef} className="min-h-0 flex-1 overflow-auto p-1" role="tree" data-testid="file-tree">
          {rootEmpty && !creatingAtRoot ? (
            <p className="p-3 text-[12px] text-[var(--pm-muted-fg)]">{t('agent.bench.emptyWorkspace')}</p>
          ) : (
            <Entries ctx={ctx} dir={ROOT} depth={0} listing={props.root} />
          )}
        </div>
      </nav>
      <PaneHandle pane={pane} edge="right" label={t('agent.bench.resize')} />
      {selected ? (
        <FileView key={`${threadId}\n${selected}`} threadId={threadId} path={selected} version={props.version} diff={props.diffFor(selected)} onDirty={setDirty} />
      ) : (
        <div className="grid flex-1 place-items-center p-6 text-center text-[13px] text-[var(--pm-muted-fg)]">{t('agent.bench.selectFile')}</div>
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

const dirIndent = (depth: number) => 8 + 12 * depth;
const fileIndent = (depth: number) => 28 + 12 * depth;

function Entries(props: { ctx: TreeCtx; dir: string; depth: number; listing: Listing }) {
  const t = useT();
  const { ctx, dir, depth } = props;
  const entries = props.listing.entries ?? [];
  const creating = ctx.edit && 'create' in ctx.edit && ctx.edit.create === dir ? ctx.edit : null;
  return (
    <div role="group">
      {creating && (
        <NameField
          initial=""
          type={creating.type}
          indent={creating.type === 'dir' ? dirIndent(depth) : fileIndent(depth)}
          onSubmit={(name) => void ctx.submitCreate(dir, name, creating.type)}
          onCancel={ctx.cancelEdit}
        />
      )}
      {entries.length === 0 && !creating && dir !== ROOT && (
        <p className="h-7 text-[12px] leading-7 text-[var(--pm-muted-fg)]" style={{ paddingLeft: fileIndent(depth) }}>
          {t('agent.bench.emptyDir')}
        </p>
      )}
      {entries.map((e) =>
        e.type === 'dir' ? (
          <DirRow key={'d:' + e.name} ctx={ctx} path={joinPath(dir, e.name)} name={e.name} depth={depth} />
        ) : (
          <FileRow key={'f:' + e.name} ctx={ctx} path={joinPath(dir, e.name)} name={e.name} link={e.type === 'link'} depth={depth} />
        ),
      )}
      {props.listing.truncated && (
        <p className="h-7 text-[12px] leading-7 text-[var(--pm-muted-fg)]" style={{ paddingLeft: fileIndent(depth) }}>
          {t('agent.bench.truncated')}
        </p>
      )}
    </div>
  );
}

function rowKeys(ctx: TreeCtx, path: string, type: EntryType) {
  return (e: KeyboardEvent) => {
    if (!ctx.editable || e.target !== e.currentTarget) return;
    if (e.key === 'F2') {
      e.preventDefault();
      ctx.startRename(path, type);
    } else if (e.key === 'Delete' || (e.key === 'Backspace' && (e.ctrlKey || e.metaKey))) {
      e.preventDefault();
      void ctx.remove(path, type);
    }
  };
}

function RowMenu(props: { ctx: TreeCtx; path: string; type: EntryType }) {
  const t = useT();
  const { ctx, path, type } = props;
  if (!ctx.editable) return null;
  const entries: MenuEntry[] = [];
  if (type === 'dir') {
    entries.push(
      { label: t('agent.bench.newFile'), onSelect: () => ctx.startCreate(path, 'file') },
      { label: t('agent.bench.newFolder'), onSelect: () => ctx.startCreate(path, 'dir') },
      { kind: 'separator' },
    );
  }
  entries.push({ label: t('agent.rename'), onSelect: () => ctx.startRename(path, type) }, { label: t('agent.bench.delete'), danger: true, onSelect: () => void ctx.remove(path, type) });
  return (
    <span className="ml-auto opacity-0 group-hover:opacity-100 group-focus-within:opacity-100 has-[[aria-expanded=true]]:opacity-100" onClick={(e) => e.stopPropagation()}>
      <Menu label={t('agent.more')} entries={entries} placement="bottom-end" triggerClassName="pm-icon-btn size-5" trigger={<MoreHorizontal size={14} />} />
    </span>
  );
}

function DirRow(props: { ctx: TreeCtx; path: string; name: string; depth: number }) {
  const { ctx, path, depth } = props;
  const isOpen = ctx.open.has(path);
  const renaming = ctx.edit && 'rename' in ctx.edit && ctx.edit.rename === path;
  return (
    <div role="treeitem" aria-expanded={isOpen} aria-label={props.name}>
      {renaming ? (
        <NameField initial={props.name} type="dir" indent={dirIndent(depth)} onSubmit={(n) => void ctx.submitRename(path, n, 'dir')} onCancel={ctx.cancelEdit} />
      ) : (
        <div
          className={ROW}
          style={{ paddingLeft: dirIndent(depth) }}
          tabIndex={0}
          data-testid="tree-dir"
          data-path={path}
          onClick={() => ctx.toggle(path)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && e.target === e.currentTarget) ctx.toggle(path);
            else rowKeys(ctx, path, 'dir')(e);
          }}
        >
          <ChevronRight size={12} className={`shrink-0 text-[var(--pm-muted-fg)] transition-transform ${isOpen ? 'rotate-90' : ''}`} />
          {isOpen ? <FolderOpen size={14} className="shrink-0 text-[var(--pm-muted-fg)]" /> : <Folder size={14} className="shrink-0 text-[var(--pm-muted-fg)]" />}
          <span className="truncate">{props.name}</span>
          <RowMenu ctx={ctx} path={path} type="dir" />
        </div>
      )}
      {isOpen && <DirChildren ctx={ctx} path={path} depth={depth + 1} />}
    </div>
  );
}

function DirChildren(props: { ctx: TreeCtx; path: string; depth: number }) {
  const t = useT();
  const tr = useTransport();
  const { ctx, path, depth } = props;
  const ls = useRequest<Listing>(listKey(ctx.threadId, path), () => tr.listDir!(ctx.threadId, path));
  if (ls.data) return <Entries ctx={ctx} dir={path} depth={depth} listing={ls.data} />;
  const pad = { paddingLeft: fileIndent(depth - 1) };
  if (ls.error !== undefined)
    return (
      <p className="h-7 text-[12px] leading-7 text-[var(--pm-danger)]" style={pad}>
        {t('agent.bench.loadFailed')}
      </p>
    );
  return (
    <div className="flex h-7 items-center" style={pad}>
      <Spinner className="size-3" />
    </div>
  );
}

function FileRow(props: { ctx: TreeCtx; path: string; name: string; link: boolean; depth: number }) {
  const t = useT();
  const { ctx, path, depth } = props;
  const renaming = ctx.edit && 'rename' in ctx.edit && ctx.edit.rename === path;
  if (renaming) return <NameField initial={props.name} type="file" indent={fileIndent(depth)} onSubmit={(n) => void ctx.submitRename(path, n, 'file')} onCancel={ctx.cancelEdit} />;
  const isSel = ctx.selected === path;
  const changed = ctx.changed.has(path);
  return (
    <div
      role="treeitem"
      aria-selected={isSel}
      aria-label={props.name}
      tabIndex={0}
      data-testid="tree-file"
      data-path={path}
      className={`${ROW} ${isSel ? 'bg-[var(--pm-hover)]' : ''}`}
      style={{ paddingLeft: fileIndent(depth) }}
      onClick={() => void ctx.select(path)}
      onKeyDown={(e) => {
        if (e.key === 'Enter' && e.target === e.currentTarget) void ctx.select(path);
        else rowKeys(ctx, path, 'file')(e);
      }}
    >
      {props.link ? <Link2 size={14} className="shrink-0 text-[var(--pm-muted-fg)]" /> : <File size={14} className="shrink-0 text-[var(--pm-muted-fg)]" />}
      <span className={`truncate ${changed || isSel ? 'text-[var(--pm-fg)]' : 'text-[var(--pm-muted-fg)]'}`}>{props.name}</span>
      {isSel && ctx.dirty ? (
        <UnsavedDot label={t('agent.bench.unsaved')} />
      ) : changed ? (
        <span
          className="inline-block size-1.5 shrink-0 rounded-full bg-[var(--pm-accent)]"
          title={t('agent.bench.changed')}
          aria-label={t('agent.bench.changed')}
          role="img"
          data-testid="changed-dot"
        />
      ) : null}
      <RowMenu ctx={ctx} path={path} type="file" />
    </div>
  );
}

// The live tree of the working folder over listDir, beside the file view.
// Folders load their own listing when opened; where the transport can
// create, move and delete entries, the tree edits the folder too. The tree
// is one flat list of rows of which only those near the view are drawn (a
// folder of tens of thousands of entries stays quick), with one focus stop
// and the arrow keys moving through it.
import { memo, useCallback, useEffect, useId, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode, type RefObject } from 'react';
import { ChevronRight, File, FilePlus, Folder, FolderOpen, FolderPlus, Link2, MoreHorizontal, RefreshCw } from 'lucide-react';
import type { Listing } from '../client-core/records';
import { errorCode } from '../client-core/clientError';
import { useTransport } from '../shared/context';
import { useT } from '../locales/I18nContext';
import { errorText, type ErrorTexts } from '../locales/errorText';
import { Menu, type MenuEntry } from '../design-system';
import { PaneHandle, usePaneWidth } from '../shared/PaneResizer';
import { useRequest, useRequestCache, type Key } from './cache';
import { isEntry, sameRow, treeRows, type EntryType, type Loaded, type TreeRow } from './treeRows';
import { FileView, UnsavedDot } from './FileView';
import { useDrafts } from './drafts';
import { NameField } from './NameField';
import { Spinner } from './Spinner';
import { isUnder, joinPath, lastSegment, moveUnder, parentOf, relativeChangePath, ROOT, withAncestors } from './paths';

export type Confirm = (message: string) => Promise<boolean>;
export type { EntryType } from './treeRows';
type Edit = { create: string; type: EntryType } | { rename: string; type: EntryType } | null;

export const FILETREE_LIMITS = { initial: 220, min: 140, max: 420 };
/** The width the file view keeps beside the tree in a narrow panel. */
const FILE_VIEW_MIN = 200;

export const listKey = (threadId: string, dir: string): Key => ['ls', threadId, dir];

/** A failed create, rename or delete in the tree: two codes the user can act on, one sentence for the rest. */
export const TREE_OP_ERRORS: ErrorTexts = { texts: { file_exists: 'agent.bench.exists', invalid_path: 'agent.bench.invalidPath' }, otherwise: 'agent.bench.opFailed' };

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
      setError(errorText(t, errorCode(err), TREE_OP_ERRORS));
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
        {[...open].map((dir) => (
          <FolderLoader key={dir} threadId={threadId} dir={dir} report={report} />
        ))}
        {rootEmpty && !creatingAtRoot ? (
          <div className="min-h-0 flex-1 p-1" role="tree" data-testid="file-tree" aria-label={t('agent.bench.files')}>
            <p className="p-3 text-[12px] text-[var(--pm-muted-fg)]">{t('agent.bench.emptyWorkspace')}</p>
          </div>
        ) : (
          <TreeView rows={rows} ctx={ctxRef} treeRef={treeRef} reveal={reveal} />
        )}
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

/** Loads one open folder's listing (kept in the request cache) and reports it to the tree. */
function FolderLoader(props: { threadId: string; dir: string; report: (dir: string, got: Loaded) => void }) {
  const tr = useTransport();
  const { threadId, dir, report } = props;
  const ls = useRequest<Listing>(listKey(threadId, dir), () => tr.listDir!(threadId, dir));
  const { data, error } = ls;
  useEffect(() => report(dir, { data, error }), [report, dir, data, error]);
  return null;
}

const dirIndent = (depth: number) => 8 + 12 * depth;
const fileIndent = (depth: number) => 28 + 12 * depth;

/** Height of a row (h-7). */
export const ROW_HEIGHT = 28;
/** Rows drawn beyond each edge of the view. */
const OVERSCAN = 12;
/** The view's height before it is laid out (or where nothing is laid out). */
const UNMEASURED_HEIGHT = 800;

/** The tree's scroll box: the rows near the view, one focus stop, arrow keys. */
function TreeView(props: { rows: TreeRow[]; ctx: RefObject<TreeCtx>; treeRef: RefObject<HTMLDivElement | null>; reveal: RefObject<string | null> }) {
  const t = useT();
  const { rows, ctx: ctxRef, treeRef } = props;
  const ctx = ctxRef.current;
  const id = useId();
  const [top, setTop] = useState(0);
  const [height, setHeight] = useState(0);
  const [activeKey, setActiveKey] = useState<string | null>(null);
  const [hoverKey, setHoverKey] = useState<string | null>(null);
  const [focused, setFocused] = useState(false);

  useLayoutEffect(() => {
    const el = treeRef.current;
    if (!el) return;
    setHeight(el.clientHeight);
    if (typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(() => setHeight(el.clientHeight));
    ro.observe(el);
    return () => ro.disconnect();
  }, [treeRef]);

  const index = useMemo(() => {
    const m = new Map<string, number>();
    rows.forEach((r, i) => m.set(r.key, i));
    return m;
  }, [rows]);
  // The active row: the one chosen by keys or clicks, else the selected file, else the first entry.
  let active = activeKey !== null ? (index.get(activeKey) ?? -1) : -1;
  if (active < 0 && ctx.selected) active = index.get(`f:${ctx.selected}`) ?? -1;
  if (active < 0) active = rows.findIndex(isEntry);

  const view = height || UNMEASURED_HEIGHT;
  const first = Math.max(0, Math.floor(top / ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(rows.length, Math.ceil((top + view) / ROW_HEIGHT) + OVERSCAN);

  const scrollTo = useCallback(
    (i: number, center = false) => {
      const el = treeRef.current;
      if (!el) return;
      const y = i * ROW_HEIGHT;
      const h = el.clientHeight || UNMEASURED_HEIGHT;
      if (center && (y < el.scrollTop || y + ROW_HEIGHT > el.scrollTop + h)) el.scrollTop = Math.max(0, y - h / 2);
      else if (y < el.scrollTop) el.scrollTop = y;
      else if (y + ROW_HEIGHT > el.scrollTop + h) el.scrollTop = y + ROW_HEIGHT - h;
      setTop(el.scrollTop);
    },
    [treeRef],
  );

  // A file chosen from outside scrolls into view once its row is listed.
  const { reveal } = props;
  useEffect(() => {
    const want = reveal.current;
    if (!want) return;
    const i = index.get(`f:${want}`);
    if (i === undefined) return;
    reveal.current = null;
    scrollTo(i, true);
  }, [index, reveal, scrollTo]);

  const move = (i: number) => {
    const r = rows[i];
    if (!r) return;
    setActiveKey(r.key);
    scrollTo(i);
  };
  const step = (from: number, dir: 1 | -1) => {
    for (let i = from + dir; i >= 0 && i < rows.length; i += dir) if (isEntry(rows[i])) return move(i);
  };

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const target = e.target as HTMLElement;
    // Keys typed into the name field or a row's menu are theirs.
    if (target.closest('input, button, [role=menu]')) return;
    const rowEl = target.closest<HTMLElement>('[data-row]');
    const at = rowEl ? (index.get(rowEl.dataset.row!) ?? active) : active;
    const row = rows[at];
    if (!row || !isEntry(row)) return;
    const c = ctxRef.current;
    const type: EntryType = row.kind === 'dir' ? 'dir' : 'file';
    // Keys on a row other than the active one make it the active one first.
    if (at !== active) setActiveKey(row.key);
    let handled = true;
    switch (e.key) {
      case 'ArrowDown':
        step(at, 1);
        break;
      case 'ArrowUp':
        step(at, -1);
        break;
      case 'Home':
        step(-1, 1);
        break;
      case 'End':
        step(rows.length, -1);
        break;
      case 'ArrowRight':
        if (row.kind === 'dir' && !row.open) c.toggle(row.path);
        else if (row.kind === 'dir' && rows[at + 1] && rows[at + 1].depth > row.depth) step(at, 1);
        break;
      case 'ArrowLeft':
        if (row.kind === 'dir' && row.open) c.toggle(row.path);
        else
          for (let i = at - 1; i >= 0; i--)
            if (rows[i].kind === 'dir' && rows[i].depth < row.depth) {
              move(i);
              break;
            }
        break;
      case 'Enter':
      case ' ':
        if (row.kind === 'dir') c.toggle(row.path);
        else void c.select(row.path);
        break;
      case 'F2':
        if (c.editable) c.startRename(row.path, type);
        else handled = false;
        break;
      case 'Delete':
        if (c.editable) void c.remove(row.path, type);
        else handled = false;
        break;
      case 'Backspace':
        if (c.editable && (e.ctrlKey || e.metaKey)) void c.remove(row.path, type);
        else handled = false;
        break;
      default:
        handled = false;
    }
    if (handled) e.preventDefault();
  };

  const activeRow = rows[active];
  // The row menu shows on the row under the pointer and on the active row while the tree has the focus.
  const activeMenu = focused && activeRow ? activeRow.key : null;
  return (
    <div
      ref={treeRef}
      className="min-h-0 flex-1 overflow-auto p-1 outline-none"
      role="tree"
      aria-label={t('agent.bench.files')}
      tabIndex={0}
      aria-activedescendant={activeRow && active >= first && active < last ? `${id}-${active}` : undefined}
      data-testid="file-tree"
      onScroll={(e) => setTop(e.currentTarget.scrollTop)}
      onKeyDown={onKeyDown}
      onFocus={() => setFocused(true)}
      onBlur={(e) => {
        if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setFocused(false);
      }}
    >
      <div style={{ height: rows.length * ROW_HEIGHT, position: 'relative' }}>
        <div style={{ transform: `translateY(${first * ROW_HEIGHT}px)` }}>
          {rows.slice(first, last).map((r, k) => {
            const i = first + k;
            const path = isEntry(r) ? r.path : '';
            return (
              <Row
                key={r.key}
                id={`${id}-${i}`}
                row={r}
                ctx={ctxRef}
                size={rows.length}
                pos={i + 1}
                selected={!!path && ctx.selected === path}
                dirty={!!path && ctx.selected === path && ctx.dirty}
                changed={!!path && ctx.changed.has(path)}
                active={i === active && focused}
                renaming={!!path && !!ctx.edit && 'rename' in ctx.edit && ctx.edit.rename === path}
                menu={ctx.editable && (r.key === hoverKey || r.key === activeMenu)}
                onPick={setActiveKey}
                onHover={setHoverKey}
              />
            );
          })}
        </div>
      </div>
    </div>
  );
}

interface RowProps {
  id: string;
  row: TreeRow;
  ctx: RefObject<TreeCtx>;
  size: number;
  pos: number;
  selected: boolean;
  dirty: boolean;
  changed: boolean;
  active: boolean;
  renaming: boolean;
  /** Whether this row shows the row menu (one row at a time: the hovered or the active one). */
  menu: boolean;
  onPick: (key: string) => void;
  onHover: (key: string) => void;
}

const sameProps = (a: RowProps, b: RowProps) =>
  sameRow(a.row, b.row) &&
  a.id === b.id &&
  a.size === b.size &&
  a.pos === b.pos &&
  a.selected === b.selected &&
  a.dirty === b.dirty &&
  a.changed === b.changed &&
  a.active === b.active &&
  a.renaming === b.renaming &&
  a.menu === b.menu;

const Row = memo(function Row(props: RowProps) {
  const t = useT();
  const { row, ctx: ctxRef } = props;
  if (row.kind === 'note') {
    const pad = row.note === 'loading' || row.note === 'failed' ? fileIndent(row.depth - 1) : fileIndent(row.depth);
    if (row.note === 'loading')
      return (
        <div className="flex h-7 items-center" style={{ paddingLeft: pad }}>
          <Spinner className="size-3" />
        </div>
      );
    const text = row.note === 'failed' ? t('agent.bench.loadFailed') : row.note === 'empty' ? t('agent.bench.emptyDir') : t('agent.bench.truncated');
    return (
      <p className={`h-7 truncate text-[12px] leading-7 ${row.note === 'failed' ? 'text-[var(--pm-danger)]' : 'text-[var(--pm-muted-fg)]'}`} style={{ paddingLeft: pad }}>
        {text}
      </p>
    );
  }
  if (row.kind === 'create')
    return (
      <NameField
        initial=""
        type={row.type}
        indent={row.type === 'dir' ? dirIndent(row.depth) : fileIndent(row.depth)}
        onSubmit={(name) => void ctxRef.current.submitCreate(row.dir, name, row.type)}
        onCancel={() => ctxRef.current.cancelEdit()}
      />
    );
  const type: EntryType = row.kind === 'dir' ? 'dir' : 'file';
  if (props.renaming)
    return (
      <NameField
        initial={row.name}
        type={type}
        indent={type === 'dir' ? dirIndent(row.depth) : fileIndent(row.depth)}
        onSubmit={(n) => void ctxRef.current.submitRename(row.path, n, type)}
        onCancel={() => ctxRef.current.cancelEdit()}
      />
    );
  const common = {
    id: props.id,
    role: 'treeitem',
    'aria-label': row.name,
    'aria-level': row.depth + 1,
    'aria-setsize': props.size,
    'aria-posinset': props.pos,
    'data-row': row.key,
    'data-path': row.path,
    'data-active': props.active || undefined,
    onMouseEnter: () => props.onHover(row.key),
  } as const;
  const rowClass = `${ROW} ${props.active ? 'ring-1 ring-inset ring-[var(--pm-accent)]' : ''}`;
  if (row.kind === 'dir')
    return (
      <div
        {...common}
        aria-expanded={row.open}
        className={rowClass}
        style={{ paddingLeft: dirIndent(row.depth) }}
        data-testid="tree-dir"
        onClick={() => {
          props.onPick(row.key);
          ctxRef.current.toggle(row.path);
        }}
      >
        <ChevronRight size={12} className={`shrink-0 text-[var(--pm-muted-fg)] transition-transform ${row.open ? 'rotate-90' : ''}`} />
        {row.open ? <FolderOpen size={14} className="shrink-0 text-[var(--pm-muted-fg)]" /> : <Folder size={14} className="shrink-0 text-[var(--pm-muted-fg)]" />}
        <span className="truncate">{row.name}</span>
        {props.menu && <RowMenu ctx={ctxRef.current} path={row.path} type="dir" />}
      </div>
    );
  return (
    <div
      {...common}
      aria-selected={props.selected}
      data-testid="tree-file"
      className={`${rowClass} ${props.selected ? 'bg-[var(--pm-hover)]' : ''}`}
      style={{ paddingLeft: fileIndent(row.depth) }}
      onClick={() => {
        props.onPick(row.key);
        void ctxRef.current.select(row.path);
      }}
    >
      {row.link ? <Link2 size={14} className="shrink-0 text-[var(--pm-muted-fg)]" /> : <File size={14} className="shrink-0 text-[var(--pm-muted-fg)]" />}
      <span className={`truncate ${props.changed || props.selected ? 'text-[var(--pm-fg)]' : 'text-[var(--pm-muted-fg)]'}`}>{row.name}</span>
      {props.dirty ? (
        <UnsavedDot label={t('agent.bench.unsaved')} />
      ) : props.changed ? (
        <span
          className="inline-block size-1.5 shrink-0 rounded-full bg-[var(--pm-accent)]"
          title={t('agent.bench.changed')}
          aria-label={t('agent.bench.changed')}
          role="img"
          data-testid="changed-dot"
        />
      ) : null}
      {props.menu && <RowMenu ctx={ctxRef.current} path={row.path} type="file" />}
    </div>
  );
}, sameProps);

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
    <span
      className="ml-auto opacity-0 group-hover:opacity-100 group-focus-within:opacity-100 group-data-[active]:opacity-100 has-[[aria-expanded=true]]:opacity-100"
      onClick={(e) => e.stopPropagation()}
    >
      <Menu label={t('agent.more')} entries={entries} placement="bottom-end" triggerClassName="pm-icon-btn size-5" trigger={<MoreHorizontal size={14} />} />
    </span>
  );
}

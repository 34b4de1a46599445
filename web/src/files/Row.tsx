// One row of the tree: a folder, a file, a note (loading, failed, empty,
// cut short) or the name field of an entry being created or renamed, with
// the row menu of the editable tree.
import { memo, type RefObject } from 'react';
import { ChevronRight, File, Folder, FolderOpen, Link2, MoreHorizontal } from 'lucide-react';
import { useT } from '../locales/I18nContext';
import { Menu, type MenuEntry } from '../design-system';
import { sameRow, type EntryType, type TreeRow } from './treeRows';
import { UnsavedDot } from './FileView';
import { NameField } from './NameField';
import { Spinner } from './Spinner';
import { dirIndent, fileIndent, ROW, type TreeCtx } from './treeCtx';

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

export const Row = memo(function Row(props: RowProps) {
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
      <p className={`h-7 truncate text-[12px] leading-7 ${row.note === 'failed' ? 'text-[var(--pm-danger)]' : 'text-muted-foreground'}`} style={{ paddingLeft: pad }}>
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
        <ChevronRight size={12} className={`shrink-0 text-muted-foreground transition-transform ${row.open ? 'rotate-90' : ''}`} />
        {row.open ? <FolderOpen size={14} className="shrink-0 text-muted-foreground" /> : <Folder size={14} className="shrink-0 text-muted-foreground" />}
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
      {row.link ? <Link2 size={14} className="shrink-0 text-muted-foreground" /> : <File size={14} className="shrink-0 text-muted-foreground" />}
      <span className={`truncate ${props.changed || props.selected ? 'text-[var(--pm-fg)]' : 'text-muted-foreground'}`}>{row.name}</span>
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

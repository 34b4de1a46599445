// The tree's scroll box: the rows near the view, one focus stop, and the
// arrow keys moving through the rows.
import { useCallback, useEffect, useId, useLayoutEffect, useMemo, useState, type KeyboardEvent, type RefObject } from 'react';
import { useT } from '../locales/I18nContext';
import { isEntry, type EntryType, type TreeRow } from './treeRows';
import type { TreeCtx } from './treeCtx';
import { Row } from './Row';

/** Height of a row (h-7). */
export const ROW_HEIGHT = 28;
/** Rows drawn beyond each edge of the view. */
const OVERSCAN = 12;
/** The view's height before it is laid out (or where nothing is laid out). */
const UNMEASURED_HEIGHT = 800;

/** The tree's scroll box: the rows near the view, one focus stop, arrow keys. */
export function TreeView(props: { rows: TreeRow[]; ctx: RefObject<TreeCtx>; treeRef: RefObject<HTMLDivElement | null>; reveal: RefObject<string | null> }) {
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

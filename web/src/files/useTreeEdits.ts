// The tree's state (open folders, the current folder, the entry being
// named, the last error, an unsaved file) and the edits of its rows:
// select, create, rename, delete, each asking first where the open file
// has unsaved changes.
import { useRef, useState } from 'react';
import { errorCode } from '../client-core/clientError';
import { useTransport } from '../shared/context';
import { useT } from '../locales/I18nContext';
import { errorText, type ErrorTexts } from '../locales/errorText';
import { useRequestCache } from './cache';
import { useDrafts } from './drafts';
import { isUnder, joinPath, lastSegment, moveUnder, parentOf, ROOT, withAncestors } from './paths';
import type { Confirm, Edit, TreeCtx } from './treeCtx';

/** A failed create, rename or delete in the tree: two codes the user can act on, one sentence for the rest. */
export const TREE_OP_ERRORS: ErrorTexts = { texts: { file_exists: 'agent.bench.exists', invalid_path: 'agent.bench.invalidPath' }, otherwise: 'agent.bench.opFailed' };

export function useTreeEdits(opts: { threadId: string; selected: string; editable: boolean; changed: Set<string>; confirm: Confirm; reload: () => void; onSelect: (path: string) => void }) {
  const t = useT();
  const tr = useTransport();
  const cache = useRequestCache();
  const drafts = useDrafts();
  const { threadId, selected, editable, changed, confirm, reload, onSelect } = opts;
  const [open, setOpen] = useState<Set<string>>(() => new Set());
  const [current, setCurrent] = useState<string>(ROOT);
  const [edit, setEdit] = useState<Edit>(null);
  const [error, setError] = useState<string | null>(null);
  const [dirty, setDirty] = useState(false);
  const dirtyRef = useRef(dirty);
  dirtyRef.current = dirty;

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
      onSelect(path);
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
          onSelect('');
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
        else if (await mayLeave()) onSelect(path);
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
        if (selected && isUnder(selected, path)) onSelect(moveUnder(selected, path, to));
      });
    },
    cancelEdit() {
      setEdit(null);
    },
  };

  return { ctx, open, setOpen, current, setCurrent, edit, error, setDirty };
}

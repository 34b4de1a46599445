// The files tab of the workspace panel: the live tree of the working
// folder when it can be listed, else the tree of files the conversation
// changed.
import { useMemo, useState } from 'react';
import { ChevronRight, File, Folder, FolderOpen } from 'lucide-react';
import { useTransport } from '../shared/context';
import { useT } from '../locales/I18nContext';
import { confirmBox } from '../desktop';
import { PaneHandle, usePaneWidth } from '../shared/PaneResizer';
import { useRequest } from './cache';
import { CompactDiff as DiffBlock } from '../changes/CompactDiff';
import { countDiff as diffCounts } from '../changes/diffModel';
import { PathText } from './FileView';
import { FILETREE_LIMITS, listKey, LiveTree, type Confirm } from './LiveTree';
import type { Listing } from '../client-core/records';
import { relativeChangePath, ROOT } from './paths';
import { Spinner } from './Spinner';
import { buildTree, type TreeNode } from './tree';

/** One changed path as the panel data lists it (the last change with a diff). */
export interface FileChangeRef {
  path: string;
  change: { path: string; kind?: string; diff?: string };
}

export interface FilesTabProps {
  threadId?: string;
  changes: FileChangeRef[];
  /** The panel's `fsVersion`: grows whenever the agent finished a command or an edit. */
  version: number;
  path?: string;
  onSelect: (path: string) => void;
  /** The OK/Cancel question (the native box on the desktop). */
  confirm?: Confirm;
}

export function FilesTab(props: FilesTabProps) {
  const tr = useTransport();
  const { threadId } = props;
  const canList = !!threadId && typeof tr.listDir === 'function';
  const root = useRequest<Listing>(canList ? listKey(threadId!, ROOT) : null, () => tr.listDir!(threadId!, ROOT));
  const confirm = props.confirm ?? confirmBox;

  const diffs = useMemo(() => {
    const m = new Map<string, string>();
    for (const c of props.changes) if (c.change.diff) m.set(relativeChangePath(c.path), c.change.diff);
    return m;
  }, [props.changes]);
  const changedPaths = useMemo(() => props.changes.map((c) => c.path), [props.changes]);

  if (!canList || (root.data === undefined && root.error !== undefined)) return <FallbackTree changes={props.changes} path={props.path} onSelect={props.onSelect} />;
  if (root.data === undefined)
    return (
      <div className="grid h-full place-items-center" data-testid="files-loading">
        <Spinner />
      </div>
    );
  return (
    <LiveTree threadId={threadId!} root={root.data} changedPaths={changedPaths} version={props.version} path={props.path} diffFor={(p) => diffs.get(p)} onSelect={props.onSelect} confirm={confirm} />
  );
}

/** Path of a change in the fallback tree: without leading "/". */
const treePath = (p: string) => p.replace(/^\/+/, '');

export function FallbackTree(props: { changes: FileChangeRef[]; path?: string; onSelect: (path: string) => void }) {
  const t = useT();
  const pane = usePaneWidth('filetree', FILETREE_LIMITS);
  const tree = useMemo(() => buildTree(props.changes.map((c) => c.path)), [props.changes]);
  if (props.changes.length === 0)
    return (
      <div className="grid h-full place-items-center p-6 text-center text-ui text-muted-foreground" data-testid="files-fallback">
        {t('agent.bench.noFiles')}
      </div>
    );
  const sel = props.path ? props.changes.find((c) => treePath(c.path) === props.path) : undefined;
  const counts = sel?.change.diff ? diffCounts(sel.change.diff) : undefined;
  return (
    <div className="flex h-full min-h-0" data-testid="files-fallback">
      <nav className="flex min-h-0 shrink-0 flex-col" style={{ width: pane.width }} aria-label={t('agent.bench.files')}>
        <p className="shrink-0 px-3 py-2 text-[12px] text-muted-foreground">{t('agent.bench.filesHint')}</p>
        <div className="min-h-0 flex-1 overflow-auto p-1" role="tree">
          {tree.map((n) => (
            <FallbackNode key={(n.dir ? 'd:' : 'f:') + n.name} node={n} depth={0} selected={props.path} onSelect={props.onSelect} />
          ))}
        </div>
      </nav>
      <PaneHandle pane={pane} edge="right" label={t('agent.bench.resize')} />
      {sel ? (
        <div className="flex min-w-0 flex-1 flex-col" data-testid="file-view" data-path={props.path}>
          <div className="flex h-9 shrink-0 items-center gap-2 border-b border-[var(--pm-border)] px-3 text-[12px]">
            <PathText path={props.path!} className="min-w-0 font-mono" />
            {counts && (
              <span className="shrink-0 font-mono tabular-nums">
                <span className="text-[var(--pm-added)]">+{counts.add}</span> <span className="text-[var(--pm-removed)]">-{counts.del}</span>
              </span>
            )}
          </div>
          <div className="min-h-0 flex-1 overflow-auto p-3">{sel.change.diff && <DiffBlock diff={sel.change.diff} path={sel.path} />}</div>
        </div>
      ) : (
        <div className="grid flex-1 place-items-center p-6 text-center text-ui text-muted-foreground">{t('agent.bench.selectFile')}</div>
      )}
    </div>
  );
}

function FallbackNode(props: { node: TreeNode; depth: number; selected?: string; onSelect: (path: string) => void }) {
  const { node, depth } = props;
  const [open, setOpen] = useState(true);
  const row = 'flex h-7 w-full items-center gap-1.5 rounded-md pr-1 text-left text-ui hover:bg-[var(--pm-hover)]';
  if (!node.dir) {
    const isSel = props.selected === node.path;
    return (
      <button
        type="button"
        role="treeitem"
        aria-selected={isSel}
        className={`${row} ${isSel ? 'bg-[var(--pm-hover)]' : ''}`}
        style={{ paddingLeft: 28 + 12 * depth }}
        data-testid="tree-file"
        data-path={node.path}
        onClick={() => props.onSelect(node.path)}
      >
        <File size={14} className="shrink-0 text-muted-foreground" />
        <span className="truncate">{node.name}</span>
      </button>
    );
  }
  return (
    <div role="treeitem" aria-expanded={open}>
      <button type="button" className={row} style={{ paddingLeft: 8 + 12 * depth }} onClick={() => setOpen(!open)}>
        <ChevronRight size={12} className={`shrink-0 text-muted-foreground transition-transform ${open ? 'rotate-90' : ''}`} />
        {open ? <FolderOpen size={14} className="shrink-0 text-muted-foreground" /> : <Folder size={14} className="shrink-0 text-muted-foreground" />}
        <span className="truncate">{node.name}</span>
      </button>
      {open && (
        <div role="group">
          {node.children.map((c) => (
            <FallbackNode key={(c.dir ? 'd:' : 'f:') + c.name} node={c} depth={depth + 1} selected={props.selected} onSelect={props.onSelect} />
          ))}
        </div>
      )}
    </div>
  );
}

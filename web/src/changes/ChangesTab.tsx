// The changes tab of the workspace panel: the chosen source's files, each as
// a collapsible diff section, with a changed-files tree, git review actions
// (stage, unstage, commit) where the server offers them, and the layout,
// wrap and collapse switches.
import { useCallback, useMemo, useRef, useState, type ReactNode } from 'react';
import { ChevronRight, FileText, Folder, FolderOpen } from 'lucide-react';
import { useT } from '../locales/I18nContext';
import { useTransport } from '../shared/context';
import type { ThreadView } from '../client-core/records';
import { Collapsible, type MenuEntry } from '../design-system';
import { PaneHandle, usePaneWidth } from '../shared/PaneResizer';
import { buildTree, filterFiles, type TreeNode } from './changeTree';
import { ChangesToolbar } from './ChangesToolbar';
import { CountBadge } from './CountBadge';
import { chooseLayout, useDiffPrefs } from './diffPrefs';
import { DiffScrollRoot, DiffView } from './DiffView';
import { canLoadLines, defaultSource, parseSource, shownChanges, sourceKey, sourceLabel, type ChangeSource, type FileEntry } from './sources';
import { sourceMenu } from './sourceMenu';
import { useGitActions } from './useGitActions';
import { useGitDiff } from './useGitDiff';
import { useCollapsed, useElementWidth, useSectionScroll } from './useSections';

export interface ChangesFocus {
  path: string;
  n: number;
}

export interface ChangesTabProps {
  threadId?: string;
  view?: ThreadView;
  fsVersion: number;
  /** The tab's source, as a record or as its key text. */
  source?: ChangeSource | string;
  focus?: ChangesFocus;
  onSource: (source: ChangeSource) => void;
  onOpenFile: (path: string) => void;
}

const TREE_LIMITS = { initial: 240, min: 180, max: 420 };
const SKELETON = [70, 92, 54, 81, 63];

export function ChangesTab({ threadId, view, fsVersion, source: given, focus, onSource, onOpenFile }: ChangesTabProps) {
  const t = useT();
  const transport = useTransport();
  const prefs = useDiffPrefs();
  const source = (typeof given === 'string' ? parseSource(given) : given) ?? defaultSource(view);
  const git = !!threadId && !!transport.gitDiff;
  const load = useGitDiff(git ? transport.gitDiff?.bind(transport) : undefined, threadId, source, fsVersion);
  // Recomputed only when its inputs change (not on every scroll of the tab).
  const key = sourceKey(source);
  const shown = useMemo(() => shownChanges(view, source, { git, data: load.data, error: load.error }), [view, key, git, load.data, load.error]); // eslint-disable-line react-hooks/exhaustive-deps -- `source` is named by `key`
  const files = shown.kind === 'files' ? shown.files : [];
  const own = shown.kind === 'files' && shown.own;
  const repo = git && !!load.data && load.data.repo !== false;

  // Panel width, the tree and the layout.
  const rootRef = useRef<HTMLDivElement>(null);
  const width = useElementWidth(rootRef);
  const [treeChoice, setTreeChoice] = useState<boolean | undefined>();
  const treeShown = treeChoice ?? width >= 820;
  const tree = usePaneWidth('changestree', TREE_LIMITS);
  const layout = chooseLayout(prefs.layout, width - (treeShown && files.length ? tree.width : 0));

  const { collapsed, allCollapsed, toggle, toggleAll } = useCollapsed(files);
  const actions = useGitActions(transport, threadId, load.reload);
  const stageMode = source.mode === 'uncommitted' || source.mode === 'unstaged' || source.mode === 'staged';
  const canStage = repo && !own && stageMode && !!transport.gitStage && !!threadId;
  const sections = useSectionScroll(files, focus, (path) => toggle(path, true));

  const readLines = useCallback(
    (path: string) => async () => {
      const blob = await transport.readFile!(threadId!, path);
      const text = new TextDecoder().decode(await blob.arrayBuffer());
      return text.split(/\r?\n/);
    },
    [transport, threadId],
  );

  const label = sourceLabel(source, view, load.data, t);
  const more: MenuEntry[] = [
    { label: t('agent.diff.commitAll'), disabled: actions.busy, onSelect: () => actions.commit(true) },
    { label: t('agent.diff.commitStaged'), disabled: actions.busy, onSelect: () => actions.commit(false) },
  ];

  return (
    <div ref={rootRef} className="flex h-full min-h-0 flex-col" data-testid="changes-tab">
      <ChangesToolbar
        label={label}
        sources={sourceMenu({ source, label, view, git, data: load.data, onSource, t })}
        totals={files.length > 0 ? files.reduce((a, f) => ({ add: a.add + f.add, del: a.del + f.del }), { add: 0, del: 0 }) : undefined}
        status={actions.status}
        more={repo ? more : undefined}
        onRefresh={git ? () => void load.reload() : undefined}
        loading={load.loading}
        allCollapsed={allCollapsed}
        onToggleAll={toggleAll}
        treeShown={treeShown}
        onToggleTree={() => setTreeChoice(!treeShown)}
      />
      <div className="flex min-h-0 flex-1">
        <div ref={sections.scroller} className="min-w-0 flex-1 overflow-auto" onScroll={sections.onScroll} data-testid="changes-scroll">
          {shown.kind === 'error' && <p className="p-4 text-ui text-muted-foreground">{t('agent.diff.failed')}</p>}
          {shown.kind === 'loading' && (
            <div className="flex flex-col gap-3 p-4" data-testid="changes-skeleton">
              {SKELETON.map((w) => (
                <div key={w} className="pm-skeleton h-4 rounded" style={{ width: `${w}%` }} />
              ))}
            </div>
          )}
          {shown.kind === 'noRepo' && <p className="p-4 text-ui text-muted-foreground">{t('agent.diff.noRepo')}</p>}
          {shown.kind === 'empty' && <p className="p-4 text-ui text-muted-foreground">{t(`agent.diff.empty.${shown.mode}`)}</p>}
          {shown.kind === 'files' && (
            <DiffScrollRoot.Provider value={sections.scroller}>
              <div>
                {shown.legacy && (
                  <p className="px-4 pt-3 text-[12px] text-muted-foreground" data-testid="changes-legacy">
                    {t('agent.diff.legacy')}
                  </p>
                )}
                {shown.unavailable && (
                  <p className="px-4 pt-3 text-[12px] text-muted-foreground" role="note" data-testid="changes-unavailable">
                    {t('agent.diff.gitUnavailable')}
                  </p>
                )}
                {files.map((f) => (
                  <FileSection
                    key={f.path}
                    file={f}
                    open={!collapsed.has(f.path)}
                    onToggle={() => toggle(f.path)}
                    layout={layout}
                    wrap={prefs.wrap}
                    loadLines={canLoadLines(source, f, own, !!transport.readFile && !!threadId) ? readLines(f.path) : undefined}
                    stage={
                      canStage && !actions.busy
                        ? { label: source.mode === 'staged' ? t('agent.diff.unstage') : t('agent.diff.stage'), run: () => actions.stage(f.path, source.mode === 'staged') }
                        : undefined
                    }
                    onOpenFile={onOpenFile}
                    refOf={sections.refOf(f.path)}
                  />
                ))}
              </div>
            </DiffScrollRoot.Provider>
          )}
        </div>
        {treeShown && files.length > 0 && (
          <>
            <PaneHandle pane={tree} edge="left" label={t('agent.diff.tree')} />
            <div style={{ width: tree.width }} className="shrink-0 overflow-hidden">
              <ChangedTree
                files={files}
                active={sections.active}
                onPick={(path) => {
                  toggle(path, true);
                  requestAnimationFrame(() => sections.scrollTo(path, 'smooth'));
                }}
              />
            </div>
          </>
        )}
      </div>
    </div>
  );
}

function splitPath(path: string): { dir: string; name: string } {
  const i = path.lastIndexOf('/');
  return i < 0 ? { dir: '', name: path } : { dir: path.slice(0, i + 1), name: path.slice(i + 1) };
}

function FileSection(props: {
  file: FileEntry;
  open: boolean;
  onToggle: () => void;
  layout: 'split' | 'unified';
  wrap: boolean;
  loadLines?: () => Promise<string[]>;
  stage?: { label: string; run: () => void };
  onOpenFile: (path: string) => void;
  refOf: (el: HTMLElement | null) => void;
}) {
  const t = useT();
  const { file: f, open } = props;
  const { dir, name } = splitPath(f.path);
  const chip = f.status === 'added' ? t('agent.diff.added') : f.status === 'deleted' ? t('agent.diff.deleted') : f.status === 'renamed' ? t('agent.diff.renamed') : undefined;
  return (
    <section ref={props.refOf} className="border-b border-[var(--pm-border)]" data-testid="changes-file" data-path={f.path} data-open={open || undefined}>
      <div className="pm-changes-head group sticky top-0 z-[1] flex h-10 items-center gap-2 px-3 text-ui">
        <button type="button" className="flex min-w-0 flex-1 items-center gap-2 text-left" aria-expanded={open} onClick={props.onToggle}>
          <ChevronRight size={14} className={`shrink-0 transition-transform ${open ? 'rotate-90' : ''}`} aria-hidden />
          <FileText size={14} className="shrink-0 text-muted-foreground" aria-hidden />
          <span className="min-w-0 truncate">
            {f.status === 'renamed' && f.old_path ? (
              <span className="text-muted-foreground">
                {f.old_path} → {dir}
              </span>
            ) : (
              <span className="text-muted-foreground">{dir}</span>
            )}
            <span className="font-medium">{name}</span>
          </span>
          {chip && <span className="pm-chip shrink-0 text-[11px]">{chip}</span>}
          <CountBadge add={f.add} del={f.del} />
        </button>
        <span className="pm-changes-acts flex shrink-0 items-center gap-1">
          {props.stage && (
            <button type="button" className="pm-btn rounded px-2 text-[12px]" onClick={props.stage.run} data-testid="stage-file">
              {props.stage.label}
            </button>
          )}
          {f.status !== 'deleted' && (
            <button type="button" className="pm-btn rounded px-2 text-[12px]" onClick={() => props.onOpenFile(f.path)}>
              {t('agent.diff.openFile')}
            </button>
          )}
        </span>
      </div>
      <Collapsible open={open}>
        <div className="pb-2">
          {f.binary ? (
            <p className="px-4 py-2 text-ui text-muted-foreground">{t('agent.diff.binary')}</p>
          ) : f.too_large ? (
            <p className="px-4 py-2 text-ui text-muted-foreground">{t('agent.diff.tooLarge')}</p>
          ) : !f.diff ? (
            <p className="px-4 py-2 text-ui text-muted-foreground">{t('agent.diff.noContent')}</p>
          ) : (
            <DiffView path={f.path} diff={f.diff} layout={props.layout} wrap={props.wrap} loadLines={props.loadLines} />
          )}
        </div>
      </Collapsible>
    </section>
  );
}

function ChangedTree({ files, active, onPick }: { files: FileEntry[]; active?: string; onPick: (path: string) => void }) {
  const t = useT();
  const [filter, setFilter] = useState('');
  const [rootOpen, setRootOpen] = useState(true);
  const [closed, setClosed] = useState<ReadonlySet<string>>(new Set());
  const kept = useMemo(() => filterFiles(files, filter), [files, filter]);
  const nodes = useMemo(() => buildTree(kept), [kept]);
  const row = (n: TreeNode<FileEntry>, depth: number): ReactNode => {
    if (n.file) {
      const f = n.file;
      return (
        <button
          key={'f' + n.path}
          type="button"
          className="pm-item-row flex h-7 w-full items-center gap-1.5 rounded pr-2 text-left text-[12px]"
          style={{ paddingLeft: 24 + depth * 12 }}
          aria-current={active === f.path ? 'page' : undefined}
          onClick={() => onPick(f.path)}
        >
          <span className={`min-w-0 flex-1 truncate ${f.status === 'deleted' ? 'line-through' : ''}`}>{n.name}</span>
          <CountBadge add={f.add} del={f.del} />
        </button>
      );
    }
    const open = !closed.has(n.path);
    return (
      <div key={'d' + n.path}>
        <button
          type="button"
          className="pm-item-row flex h-7 w-full items-center gap-1.5 rounded pr-2 text-left text-[12px]"
          style={{ paddingLeft: 6 + depth * 12 }}
          aria-expanded={open}
          onClick={() =>
            setClosed((s) => {
              const c = new Set(s);
              if (c.has(n.path)) c.delete(n.path);
              else c.add(n.path);
              return c;
            })
          }
        >
          <ChevronRight size={12} className={`shrink-0 ${open ? 'rotate-90' : ''}`} aria-hidden />
          {open ? <FolderOpen size={13} className="shrink-0" aria-hidden /> : <Folder size={13} className="shrink-0" aria-hidden />}
          <span className="min-w-0 truncate">{n.name}</span>
        </button>
        {open && n.children.map((c) => row(c, depth + 1))}
      </div>
    );
  };
  return (
    <div className="flex h-full flex-col" data-testid="changes-tree">
      <div className="p-2">
        <input
          className="pm-input h-7 w-full rounded px-2 text-[12px]"
          placeholder={t('agent.diff.filter')}
          aria-label={t('agent.diff.filter')}
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
        />
      </div>
      <div className="min-h-0 flex-1 overflow-auto px-1 pb-2">
        <button
          type="button"
          className="pm-item-row flex h-7 w-full items-center gap-1.5 rounded px-1.5 text-left text-[12px] font-medium"
          aria-expanded={rootOpen}
          onClick={() => setRootOpen((o) => !o)}
        >
          <ChevronRight size={12} className={`shrink-0 ${rootOpen ? 'rotate-90' : ''}`} aria-hidden />
          <span className="flex-1">{t('agent.diff.changedFiles')}</span>
          <span className="text-muted-foreground">{files.length}</span>
        </button>
        {rootOpen && (kept.length ? nodes.map((n) => row(n, 0)) : <p className="px-2 py-1 text-[12px] text-muted-foreground">{t('agent.noResults')}</p>)}
      </div>
    </div>
  );
}

// The changes tab of the workspace panel: the chosen source's files, each as
// a collapsible diff section, with a changed-files tree, git review actions
// (stage, unstage, commit) where the server offers them, and the layout,
// wrap and collapse switches.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import {
  ChevronDown,
  ChevronRight,
  ChevronsDownUp,
  ChevronsUpDown,
  Columns2,
  FileText,
  Folder,
  FolderOpen,
  LayoutPanelLeft,
  ListTree,
  MoreHorizontal,
  RefreshCw,
  Rows2,
  WrapText,
} from "lucide-react";
import { useT, useTransport } from "../app/context";
import { errorCode } from "../client-core/client-error";
import type { ThreadView } from "../client-core/records";
import { Collapsible, Menu, type MenuEntry } from "../design-system";
import { PaneHandle, usePaneWidth } from "../workspace/PaneResizer";
import { buildTree, filterFiles, type TreeNode } from "./changeTree";
import { CountBadge } from "./CountBadge";
import { chooseLayout, nextLayout, setDiffPrefs, useDiffPrefs } from "./diffPrefs";
import { DiffScrollRoot, DiffView } from "./DiffView";
import { canLoadLines, defaultSource, matchFocus, parseSource, shownChanges, sourceKey, sourceLabel, type ChangeSource, type FileEntry } from "./sources";
import { useGitDiff } from "./useGitDiff";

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
  const source = (typeof given === "string" ? parseSource(given) : given) ?? defaultSource(view);
  const git = !!threadId && !!transport.gitDiff;
  const load = useGitDiff(git ? transport.gitDiff?.bind(transport) : undefined, threadId, source, fsVersion);
  // Recomputed only when its inputs change (not on every scroll of the tab).
  const key = sourceKey(source);
  const shown = useMemo(() => shownChanges(view, source, { git, data: load.data, error: load.error }), [view, key, git, load.data, load.error]); // eslint-disable-line react-hooks/exhaustive-deps -- `source` is named by `key`
  const files = shown.kind === "files" ? shown.files : [];
  const own = shown.kind === "files" && shown.own;
  const repo = git && !!load.data && load.data.repo !== false;

  // Panel width, the tree and the layout.
  const rootRef = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(0);
  useLayoutEffect(() => {
    const el = rootRef.current;
    if (!el) return;
    const measure = () => setWidth(el.clientWidth);
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  const [treeChoice, setTreeChoice] = useState<boolean | undefined>();
  const treeShown = treeChoice ?? width >= 820;
  const tree = usePaneWidth("changestree", TREE_LIMITS);
  const diffWidth = width - (treeShown && files.length ? tree.width : 0);
  const layout = chooseLayout(prefs.layout, diffWidth);

  // Sections.
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(new Set());
  const allCollapsed = files.length > 0 && files.every((f) => collapsed.has(f.path));
  const toggle = (path: string, open?: boolean) =>
    setCollapsed((s) => {
      const n = new Set(s);
      const willOpen = open ?? n.has(path);
      if (willOpen) n.delete(path);
      else n.add(path);
      return n;
    });

  // Actions.
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState<string | undefined>();
  const act = async (run: () => Promise<string | undefined>) => {
    if (busy) return;
    setBusy(true);
    setStatus(undefined);
    try {
      const msg = await run();
      await load.reload();
      if (msg) setStatus(msg);
    } catch (e) {
      await load.reload();
      setStatus(errorCode(e) === "nothing_to_commit" ? t("agent.diff.nothingToCommit") : t("agent.diff.actionFailed"));
    } finally {
      setBusy(false);
    }
  };
  const commit = (all: boolean) => {
    const message = window.prompt(t("agent.diff.commitPrompt"))?.trim();
    if (!message || !threadId || !transport.gitCommit) return;
    void act(async () => {
      const res = await transport.gitCommit!(threadId, message, all);
      return t("agent.diff.committedAs", { sha: (res?.sha ?? "").slice(0, 7) });
    });
  };
  const stageMode = source.mode === "uncommitted" || source.mode === "unstaged" || source.mode === "staged";
  const canStage = repo && !own && stageMode && !!transport.gitStage && !!threadId;
  const stage = (path: string) =>
    void act(async () => {
      await transport.gitStage!(threadId!, [path], source.mode === "staged");
      return undefined;
    });

  // Focus from the conversation or the files panel.
  const scroller = useRef<HTMLDivElement>(null);
  const sections = useRef(new Map<string, HTMLElement>());
  const handled = useRef<number | undefined>(undefined);
  useEffect(() => {
    if (!focus || focus.n === handled.current) return;
    const path = matchFocus(files, focus.path);
    if (!path) return;
    handled.current = focus.n;
    toggle(path, true);
    requestAnimationFrame(() => scrollTo(path, "auto"));
  });
  const scrollTo = (path: string, behavior: ScrollBehavior) => {
    const el = sections.current.get(path);
    const box = scroller.current;
    if (!el || !box) return;
    box.scrollTo({ top: el.getBoundingClientRect().top - box.getBoundingClientRect().top + box.scrollTop, behavior });
  };

  // The active path: the section nearest the top among those in the upper 30 %.
  const [active, setActive] = useState<string | undefined>();
  const onScroll = () => {
    const box = scroller.current;
    if (!box) return;
    const top = box.getBoundingClientRect().top;
    const limit = top + box.clientHeight * 0.3;
    let best: string | undefined;
    let bestDist = Infinity;
    for (const [path, el] of sections.current) {
      const r = el.getBoundingClientRect();
      if (r.bottom <= top || r.top >= limit) continue;
      const d = Math.abs(r.top - top);
      if (d < bestDist) {
        bestDist = d;
        best = path;
      }
    }
    if (best !== active) setActive(best);
  };

  const readLines = useCallback(
    (path: string) => async () => {
      const blob = await transport.readFile!(threadId!, path);
      const text = new TextDecoder().decode(await blob.arrayBuffer());
      return text.split(/\r?\n/);
    },
    [transport, threadId],
  );

  const totals = files.reduce((a, f) => ({ add: a.add + f.add, del: a.del + f.del }), { add: 0, del: 0 });
  const label = sourceLabel(source, view, load.data, t);

  // Source menu.
  const turns = view?.turns ?? [];
  const newest = turns.at(-1)?.turn.id;
  const entries: MenuEntry[] = [];
  const isCurrent = (s: ChangeSource) => s.mode === source.mode && (s.ref ?? "") === (source.ref ?? "");
  if (turns.length) {
    const d = defaultSource(view);
    entries.push({ label: t("agent.diff.source.turn"), checked: source.mode === "turn" && (source.ref === newest || !turns.some((e) => e.turn.id === source.ref)), onSelect: () => onSource(d) });
    if (source.mode === "turn" && source.ref !== newest && turns.some((e) => e.turn.id === source.ref)) {
      entries.push({ label, checked: true, onSelect: () => onSource(source) });
    }
  }
  if (git) {
    if (entries.length) entries.push({ kind: "separator" });
    for (const mode of ["uncommitted", "unstaged", "staged"] as const) {
      entries.push({ label: t(`agent.diff.source.${mode}`), checked: source.mode === mode, onSelect: () => onSource({ mode }) });
    }
  }
  const commits = load.data?.commits ?? [];
  if (commits.length) {
    entries.push({ kind: "separator" }, { kind: "label", label: t("agent.diff.source.committed") });
    for (const c of commits.slice(0, 8)) {
      const s: ChangeSource = { mode: "commit", ref: c.sha };
      entries.push({ label: c.subject || c.sha.slice(0, 7), hint: c.sha.slice(0, 7), checked: isCurrent(s), onSelect: () => onSource(s) });
    }
  }
  if (load.data?.base) {
    const s: ChangeSource = { mode: "branch", ref: load.data.base };
    entries.push({ kind: "separator" }, { label: t("agent.diff.source.branchOf", { base: load.data.base }), checked: isCurrent(s), onSelect: () => onSource(s) });
  }

  const more: MenuEntry[] = [
    { label: t("agent.diff.commitAll"), disabled: busy, onSelect: () => commit(true) },
    { label: t("agent.diff.commitStaged"), disabled: busy, onSelect: () => commit(false) },
  ];
  const next = nextLayout(prefs.layout);

  return (
    <div ref={rootRef} className="flex h-full min-h-0 flex-col" data-testid="changes-tab">
      <div className="flex h-12 shrink-0 items-center gap-2 border-b border-[var(--pm-border)] px-3">
        <Menu
          label={t("agent.diff.pick")}
          entries={entries}
          triggerClassName="pm-pill flex h-7 max-w-[16rem] items-center gap-1 rounded-full px-3 text-[13px]"
          trigger={
            <>
              <span className="truncate" data-testid="changes-source">{label}</span>
              <ChevronDown size={14} aria-hidden />
            </>
          }
        />
        {files.length > 0 && <CountBadge add={totals.add} del={totals.del} />}
        {status && (
          <span className="min-w-0 truncate text-[12px] text-[var(--pm-muted-fg)]" role="status" data-testid="changes-status">
            {status}
          </span>
        )}
        <div className="ml-auto flex items-center gap-1">
          <div className="pm-pill flex items-center gap-0.5 rounded-full px-1 py-0.5">
            {repo && (
              <Menu label={t("agent.diff.more")} entries={more} placement="bottom-end" triggerClassName="pm-icon-btn h-6 w-6" trigger={<MoreHorizontal size={14} />} />
            )}
            {git && (
              <button type="button" className="pm-icon-btn h-6 w-6" aria-label={t("agent.diff.refresh")} data-tip={t("agent.diff.refresh")} onClick={() => void load.reload()}>
                <RefreshCw size={14} className={load.loading ? "animate-spin" : undefined} />
              </button>
            )}
            <button
              type="button"
              className="pm-icon-btn h-6 w-6"
              aria-pressed={prefs.wrap}
              aria-label={prefs.wrap ? t("agent.diff.unwrap") : t("agent.diff.wrap")}
              data-tip={prefs.wrap ? t("agent.diff.unwrap") : t("agent.diff.wrap")}
              onClick={() => setDiffPrefs({ wrap: !prefs.wrap })}
            >
              <WrapText size={14} />
            </button>
            <button
              type="button"
              className="pm-icon-btn h-6 w-6"
              aria-label={allCollapsed ? t("agent.diff.expandAll") : t("agent.diff.collapseAll")}
              data-tip={allCollapsed ? t("agent.diff.expandAll") : t("agent.diff.collapseAll")}
              data-testid="collapse-all"
              onClick={() => setCollapsed(allCollapsed ? new Set() : new Set(files.map((f) => f.path)))}
            >
              {allCollapsed ? <ChevronsUpDown size={14} /> : <ChevronsDownUp size={14} />}
            </button>
            <button
              type="button"
              className="pm-icon-btn h-6 w-6"
              aria-label={t(`agent.diff.to.${next}`)}
              data-tip={t(`agent.diff.to.${next}`)}
              data-testid="layout-switch"
              onClick={() => setDiffPrefs({ layout: next })}
            >
              {next === "split" ? <Columns2 size={14} /> : next === "unified" ? <Rows2 size={14} /> : <LayoutPanelLeft size={14} />}
            </button>
          </div>
          <button
            type="button"
            className="pm-icon-btn h-7 w-7"
            aria-pressed={treeShown}
            aria-label={t("agent.diff.tree")}
            data-tip={t("agent.diff.tree")}
            onClick={() => setTreeChoice(!treeShown)}
          >
            <ListTree size={15} />
          </button>
        </div>
      </div>
      <div className="flex min-h-0 flex-1">
        <div ref={scroller} className="min-w-0 flex-1 overflow-auto" onScroll={onScroll} data-testid="changes-scroll">
          {shown.kind === "error" && <p className="p-4 text-[13px] text-[var(--pm-muted-fg)]">{t("agent.diff.failed")}</p>}
          {shown.kind === "loading" && (
            <div className="flex flex-col gap-3 p-4" data-testid="changes-skeleton">
              {SKELETON.map((w) => (
                <div key={w} className="pm-skeleton h-4 rounded" style={{ width: `${w}%` }} />
              ))}
            </div>
          )}
          {shown.kind === "noRepo" && <p className="p-4 text-[13px] text-[var(--pm-muted-fg)]">{t("agent.diff.noRepo")}</p>}
          {shown.kind === "empty" && <p className="p-4 text-[13px] text-[var(--pm-muted-fg)]">{t(`agent.diff.empty.${shown.mode}`)}</p>}
          {shown.kind === "files" && (
            <DiffScrollRoot.Provider value={scroller}>
              <div>
                {shown.legacy && <p className="px-4 pt-3 text-[12px] text-[var(--pm-muted-fg)]" data-testid="changes-legacy">{t("agent.diff.legacy")}</p>}
                {shown.unavailable && (
                  <p className="px-4 pt-3 text-[12px] text-[var(--pm-muted-fg)]" role="note" data-testid="changes-unavailable">
                    {t("agent.diff.gitUnavailable")}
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
                    stage={canStage && !busy ? { label: source.mode === "staged" ? t("agent.diff.unstage") : t("agent.diff.stage"), run: () => stage(f.path) } : undefined}
                    onOpenFile={onOpenFile}
                    refOf={(el) => {
                      if (el) sections.current.set(f.path, el);
                      else sections.current.delete(f.path);
                    }}
                  />
                ))}
              </div>
            </DiffScrollRoot.Provider>
          )}
        </div>
        {treeShown && files.length > 0 && (
          <>
            <PaneHandle pane={tree} edge="left" label={t("agent.diff.tree")} />
            <div style={{ width: tree.width }} className="shrink-0 overflow-hidden">
              <ChangedTree
                files={files}
                active={active}
                onPick={(path) => {
                  toggle(path, true);
                  requestAnimationFrame(() => scrollTo(path, "smooth"));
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
  const i = path.lastIndexOf("/");
  return i < 0 ? { dir: "", name: path } : { dir: path.slice(0, i + 1), name: path.slice(i + 1) };
}

function FileSection(props: {
  file: FileEntry;
  open: boolean;
  onToggle: () => void;
  layout: "split" | "unified";
  wrap: boolean;
  loadLines?: () => Promise<string[]>;
  stage?: { label: string; run: () => void };
  onOpenFile: (path: string) => void;
  refOf: (el: HTMLElement | null) => void;
}) {
  const t = useT();
  const { file: f, open } = props;
  const { dir, name } = splitPath(f.path);
  const chip = f.status === "added" ? t("agent.diff.added") : f.status === "deleted" ? t("agent.diff.deleted") : f.status === "renamed" ? t("agent.diff.renamed") : undefined;
  return (
    <section ref={props.refOf} className="border-b border-[var(--pm-border)]" data-testid="changes-file" data-path={f.path} data-open={open || undefined}>
      <div className="pm-changes-head group sticky top-0 z-[1] flex h-10 items-center gap-2 px-3 text-[13px]">
        <button type="button" className="flex min-w-0 flex-1 items-center gap-2 text-left" aria-expanded={open} onClick={props.onToggle}>
          <ChevronRight size={14} className={`shrink-0 transition-transform ${open ? "rotate-90" : ""}`} aria-hidden />
          <FileText size={14} className="shrink-0 text-[var(--pm-muted-fg)]" aria-hidden />
          <span className="min-w-0 truncate">
            {f.status === "renamed" && f.old_path ? (
              <span className="text-[var(--pm-muted-fg)]">
                {f.old_path} → {dir}
              </span>
            ) : (
              <span className="text-[var(--pm-muted-fg)]">{dir}</span>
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
          {f.status !== "deleted" && (
            <button type="button" className="pm-btn rounded px-2 text-[12px]" onClick={() => props.onOpenFile(f.path)}>
              {t("agent.diff.openFile")}
            </button>
          )}
        </span>
      </div>
      <Collapsible open={open}>
        <div className="pb-2">
          {f.binary ? (
            <p className="px-4 py-2 text-[13px] text-[var(--pm-muted-fg)]">{t("agent.diff.binary")}</p>
          ) : f.too_large ? (
            <p className="px-4 py-2 text-[13px] text-[var(--pm-muted-fg)]">{t("agent.diff.tooLarge")}</p>
          ) : !f.diff ? (
            <p className="px-4 py-2 text-[13px] text-[var(--pm-muted-fg)]">{t("agent.diff.noContent")}</p>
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
  const [filter, setFilter] = useState("");
  const [rootOpen, setRootOpen] = useState(true);
  const [closed, setClosed] = useState<ReadonlySet<string>>(new Set());
  const kept = useMemo(() => filterFiles(files, filter), [files, filter]);
  const nodes = useMemo(() => buildTree(kept), [kept]);
  const row = (n: TreeNode<FileEntry>, depth: number): ReactNode => {
    if (n.file) {
      const f = n.file;
      return (
        <button
          key={"f" + n.path}
          type="button"
          className="pm-item-row flex h-7 w-full items-center gap-1.5 rounded pr-2 text-left text-[12px]"
          style={{ paddingLeft: 24 + depth * 12 }}
          aria-current={active === f.path ? "page" : undefined}
          onClick={() => onPick(f.path)}
        >
          <span className={`min-w-0 flex-1 truncate ${f.status === "deleted" ? "line-through" : ""}`}>{n.name}</span>
          <CountBadge add={f.add} del={f.del} />
        </button>
      );
    }
    const open = !closed.has(n.path);
    return (
      <div key={"d" + n.path}>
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
          <ChevronRight size={12} className={`shrink-0 ${open ? "rotate-90" : ""}`} aria-hidden />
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
        <input className="pm-input h-7 w-full rounded px-2 text-[12px]" placeholder={t("agent.diff.filter")} aria-label={t("agent.diff.filter")} value={filter} onChange={(e) => setFilter(e.target.value)} />
      </div>
      <div className="min-h-0 flex-1 overflow-auto px-1 pb-2">
        <button type="button" className="pm-item-row flex h-7 w-full items-center gap-1.5 rounded px-1.5 text-left text-[12px] font-medium" aria-expanded={rootOpen} onClick={() => setRootOpen((o) => !o)}>
          <ChevronRight size={12} className={`shrink-0 ${rootOpen ? "rotate-90" : ""}`} aria-hidden />
          <span className="flex-1">{t("agent.diff.changedFiles")}</span>
          <span className="text-[var(--pm-muted-fg)]">{files.length}</span>
        </button>
        {rootOpen && (kept.length ? nodes.map((n) => row(n, 0)) : <p className="px-2 py-1 text-[12px] text-[var(--pm-muted-fg)]">{t("agent.noResults")}</p>)}
      </div>
    </div>
  );
}

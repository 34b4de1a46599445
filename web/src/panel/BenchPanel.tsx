// The workspace panel: a tab strip over the active tab's content.
import { useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { Maximize2, Minimize2, Plus, X } from 'lucide-react';
import { useT } from '../locales/I18nContext';
import { useWorkspaceActions } from '../shared/context';
import { ArtifactGrid, ArtifactViewer } from '../artifacts/ArtifactViews';
import { descriptorOf } from '../artifacts/descriptor';
import { runningEntry } from '../client-core/records';
import { useWide } from '../design-system';
import { ActivityAnimation } from '../avatar';
import { activeTab, type BenchTabs, type Tab, type TabKind, type TabParams } from './benchTabs';
import { useStableCallbacks } from '../shared/stableCallbacks';
import { KIND_ICON } from './icons';
import type { PanelData } from './panelData';
import { AgentsPane, EnvPane, LogsPane, NewTabPage, PreviewPane } from './panes';
import { ChangesTab } from '../changes/ChangesTab';
import { LazyFilesTab as FilesTab, useDrafts } from '../files';
import { TerminalPane } from './TerminalPane';
import { confirmBox } from '../desktop';
import type { Translate } from '../locales/i18n';

export interface BenchPanelProps {
  bench: BenchTabs;
  data: PanelData;
  target: 'local' | 'cloud';
  maximized: boolean;
  sceneKey: number | string;
  loading: boolean;
  title?: string;
  onMaximize: (on: boolean) => void;
  onAgent: (agentId?: string) => void;
  onStop: (turnId: string) => void;
  /** The OK/Cancel question (the native box on the desktop). */
  confirm?: (message: string) => Promise<boolean>;
}

function tabTitle(tab: Tab, t: Translate): string {
  if (tab.kind === 'artifact') return descriptorOf(tab.artifact)?.title ?? t('agent.bench.artifact');
  return t(`agent.bench.${tab.kind}`);
}

function TabStrip({ bench, current, onClose }: { bench: BenchTabs; current?: Tab; onClose: (tab: Tab) => void }) {
  const t = useT();
  const list = useRef<HTMLDivElement>(null);
  const [pill, setPill] = useState<{ left: number; width: number; animate: boolean }>();
  const seen = useRef(new Set<string>());
  const placed = useRef(false);

  useLayoutEffect(() => {
    const box = list.current;
    if (!box) return;
    const measure = () => {
      const el = current ? box.querySelector<HTMLElement>(`[data-tab-id="${current.id}"]`) : null;
      if (!el) return setPill(undefined);
      setPill({ left: el.offsetLeft, width: el.offsetWidth, animate: placed.current });
      placed.current = true;
    };
    measure();
    const el = current ? box.querySelector<HTMLElement>(`[data-tab-id="${current.id}"]`) : null;
    el?.scrollIntoView?.({ block: 'nearest', inline: 'nearest' });
    if (typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(() => {
      const e2 = current ? box.querySelector<HTMLElement>(`[data-tab-id="${current.id}"]`) : null;
      if (e2) setPill((p) => ({ left: e2.offsetLeft, width: e2.offsetWidth, animate: p?.animate ?? false }));
    });
    ro.observe(box);
    for (const c of box.querySelectorAll('[data-tab-id]')) ro.observe(c);
    return () => ro.disconnect();
  }, [current, bench.tabs]);

  return (
    <div ref={list} role="tablist" aria-label={t('agent.bench.tabs')} className="pm-tabstrip relative flex min-w-0 flex-1 items-center gap-0.5 overflow-x-auto" data-testid="bench-tabs">
      {bench.tabs.map((tab) => {
        const Icon = KIND_ICON[tab.kind];
        const selected = tab.id === current?.id;
        const isNew = !seen.current.has(tab.id);
        seen.current.add(tab.id);
        const title = tabTitle(tab, t);
        return (
          <div
            key={tab.id}
            data-tab-id={tab.id}
            className={`pm-tab group relative flex h-8 max-w-[11rem] shrink-0 items-center rounded-md ${isNew ? 'pm-tab-in' : ''}`}
            data-selected={selected || undefined}
            onAuxClick={(e) => {
              if (e.button === 1) {
                e.preventDefault();
                onClose(tab);
              }
            }}
            onMouseDown={(e) => e.button === 1 && e.preventDefault()}
          >
            <button
              type="button"
              role="tab"
              aria-selected={selected}
              className="flex min-w-0 items-center gap-1.5 py-1 pr-1 pl-2.5 text-[12.5px]"
              onClick={() => bench.activate(tab.id)}
              data-testid={`tab-${tab.kind}`}
            >
              <Icon size={13} className="shrink-0" />
              <span className="truncate">{title}</span>
            </button>
            <button type="button" className="pm-tab-close pm-icon-btn mr-1 h-5 w-5 shrink-0" aria-label={t('agent.bench.closeTab')} onClick={() => onClose(tab)}>
              <X size={12} />
            </button>
          </div>
        );
      })}
      {pill && <span className={`pm-tab-pill ${pill.animate ? 'pm-animate' : ''}`} style={{ left: pill.left, width: pill.width }} aria-hidden />}
    </div>
  );
}

export function BenchSkeleton() {
  return (
    <div className="flex flex-col gap-4 p-4" aria-busy="true" data-testid="bench-skeleton">
      <div className="flex items-center gap-2">
        <div className="pm-skeleton h-7 w-7 rounded-md" />
        <div className="pm-skeleton h-7 w-7 rounded-md" />
        <div className="pm-skeleton h-7 flex-1 rounded-md" />
      </div>
      <div className="pm-skeleton h-48 rounded-xl" />
      <div className="pm-skeleton h-3 w-[72%] rounded" />
      <div className="pm-skeleton h-3 w-[90%] rounded" />
      <div className="pm-skeleton h-3 w-[54%] rounded" />
      <div className="flex gap-3">
        <div className="pm-skeleton h-16 flex-1 rounded-lg" />
        <div className="pm-skeleton h-16 flex-1 rounded-lg" />
      </div>
    </div>
  );
}

/** Slide direction of the content when the active tab moves. */
function useSlide(bench: BenchTabs, current?: Tab): string {
  const prev = useRef<{ id?: string; index: number }>({ index: -1 });
  const dir = useRef('pm-panel-fade');
  const index = current ? bench.tabs.findIndex((x) => x.id === current.id) : -1;
  if (prev.current.id !== current?.id) {
    const was = bench.tabs.findIndex((x) => x.id === prev.current.id);
    dir.current = was < 0 || index === was ? 'pm-panel-fade' : index > was ? 'pm-panel-right' : 'pm-panel-left';
    prev.current = { id: current?.id, index };
  }
  return dir.current;
}

export function BenchPanel(props: BenchPanelProps) {
  const t = useT();
  const wide = useWide();
  const actions = useWorkspaceActions();
  const { bench, data } = props;
  const { agents, changes, commands, artifacts } = data;
  const counted = useMemo(() => ({ agents, changes, commands, artifacts }), [agents, changes, commands, artifacts]);
  const calls = useStableCallbacks({ openTab: (kind: TabKind, params?: TabParams) => bench.openTab(kind, params) });
  const current = activeTab(bench);
  const slide = useSlide(bench, current);
  const threadId = data.view?.thread.id;
  const terminal = bench.tabs.find((x) => x.kind === 'terminal');
  const drafts = useDrafts();
  const confirm = props.confirm ?? confirmBox;

  // Closing the files tab drops the thread's unsaved edits: only after asking.
  // (Hiding the panel or switching tabs or threads keeps them.)
  const closeTab = async (tab: Tab) => {
    if (tab.kind === 'files' && threadId && drafts.pathsOf(threadId).length > 0) {
      if (!(await confirm(t('agent.bench.discardConfirm')))) return;
      drafts.dropThread(threadId);
    }
    bench.close(tab.id);
  };

  let content: ReactNode = null;
  const kind = current?.kind;
  if (!current || kind === 'new') content = <NewTabPage data={counted} onOpen={calls.openTab} />;
  else if (kind === 'preview') {
    const url = current.url ?? (typeof data.preview?.url === 'string' ? data.preview.url : undefined);
    if (!current.url && !data.preview && data.activity) content = <ActivityAnimation seed={bench.scope} activity={data.activity} since={data.since} title={props.title} />;
    else content = <PreviewPane url={url} title={typeof data.preview?.title === 'string' ? data.preview.title : undefined} onNavigate={(u) => bench.update(current.id, { url: u })} />;
  } else if (kind === 'agents') content = <AgentsPane data={data} agentId={current.agentId} onAgent={props.onAgent} onStop={props.onStop} />;
  else if (kind === 'files') content = <FilesTab threadId={threadId} changes={data.changes} version={data.fsVersion} path={current.path} onSelect={(p) => bench.update(current.id, { path: p })} />;
  else if (kind === 'changes')
    content = (
      <ChangesTab
        threadId={threadId}
        view={data.view}
        fsVersion={data.fsVersion}
        source={current.source}
        focus={current.focus}
        onSource={(s) => bench.update(current.id, { source: s })}
        onOpenFile={(p) => actions.openFile(p)}
      />
    );
  else if (kind === 'logs') content = <LogsPane data={data} />;
  else if (kind === 'artifacts') content = <ArtifactGrid artifacts={data.artifacts} onPreview={(url) => bench.openTab('preview', { url })} onArtifact={(it) => actions.openArtifact(it)} />;
  else if (kind === 'artifact' && current.artifact) {
    const path = typeof current.artifact.path === 'string' ? current.artifact.path : '';
    content = <ArtifactViewer key={path} threadId={threadId} item={current.artifact} live={data.live[path]} running={!!runningEntry(data.view)} />;
  } else if (kind === 'env') content = <EnvPane data={data} target={props.target} threadId={threadId} />;

  return (
    <section className="pm-bench flex h-full min-w-0 flex-col bg-[var(--pm-bg)]" aria-label={t('agent.bench.workspace')} data-testid="bench">
      <div className="flex h-12 shrink-0 items-center gap-1 border-b border-[var(--pm-border)] px-2">
        <TabStrip bench={bench} current={current} onClose={(tab) => void closeTab(tab)} />
        <button type="button" className="pm-icon-btn h-7 w-7 shrink-0" aria-label={t('agent.bench.new')} data-tip={t('agent.bench.new')} onClick={() => bench.newTab()} data-testid="bench-new-tab">
          <Plus size={15} />
        </button>
        {wide && (
          <button
            type="button"
            className="pm-icon-btn h-7 w-7 shrink-0"
            aria-label={t(props.maximized ? 'agent.bench.restore' : 'agent.bench.maximize')}
            data-tip={t(props.maximized ? 'agent.bench.restore' : 'agent.bench.maximize')}
            onClick={() => props.onMaximize(!props.maximized)}
            data-testid="bench-maximize"
          >
            {props.maximized ? <Minimize2 size={14} /> : <Maximize2 size={14} />}
          </button>
        )}
        <button type="button" className="pm-icon-btn h-7 w-7 shrink-0" aria-label={t('agent.closePanel')} data-tip={t('agent.closePanel')} onClick={() => bench.hide()} data-testid="bench-close">
          <X size={15} />
        </button>
      </div>
      <div key={props.sceneKey} className="relative min-h-0 flex-1">
        {props.loading ? (
          <BenchSkeleton />
        ) : (
          <>
            {kind !== 'terminal' && (
              <div key={current?.id ?? 'none'} className={`absolute inset-0 overflow-hidden ${slide}`} data-testid="bench-content" data-kind={kind ?? 'new'}>
                {content}
              </div>
            )}
            {terminal && (
              <div className={`absolute inset-0 ${kind === 'terminal' ? slide : ''}`} hidden={kind !== 'terminal'} data-testid="bench-terminal">
                <TerminalPane threadId={threadId} commands={data.commands} target={props.target} visible={kind === 'terminal'} />
              </div>
            )}
          </>
        )}
      </div>
    </section>
  );
}

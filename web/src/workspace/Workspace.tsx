// The workspace: sidebar, conversation column with header and composer,
// and the settings screen in place of the conversation when shown.
import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { MoreHorizontal, PanelLeftOpen, PanelRight, X } from 'lucide-react';
import { useBenchTabs, type TabKind, type TabParams } from '../bench/benchTabs';
import { derivePanelData } from '../bench/panelData';
import { sourceOfTurn } from '../changes/sources';
import { SlotsContext, useT, WorkspaceActionsContext, type WorkspaceActions } from '../app/context';
import { ThreadSkeleton, ThreadView } from '../conversation/ThreadView';
import { SidePane } from '../design-system';
import { Menu, useWide, viewTransition, type MenuEntry } from '../ui/primitives';
import { browserConfirm, COMMAND_EVENT, type Command, type Confirm } from './commands';
import { Composer } from './Composer';
import type { Mode } from './composer';
import { PaneHandle, usePaneWidth } from './PaneResizer';
import { benchLimits, SIDEBAR_LIMITS } from './paneWidth';
import { deriveScene, pendingEnded, pendingShown } from './scene';
import { Sidebar } from './Sidebar';
import { runningTurn, type TurnInput, type WorkspaceClient } from './storeTypes';
import { useContext } from 'react';

// The panel's and the settings' code load when they first open.
const BenchPanel = lazy(() => import('../bench/BenchPanel').then((m) => ({ default: m.BenchPanel })));
const SettingsScreen = lazy(() => import('../settings/SettingsScreen').then((m) => ({ default: m.SettingsScreen })));

export function readAddress(): string | undefined {
  return new URLSearchParams(window.location.search).get('t') || undefined;
}

function writeAddress(id: string | undefined) {
  const url = new URL(window.location.href);
  if (id) url.searchParams.set('t', id);
  else url.searchParams.delete('t');
  window.history.replaceState(window.history.state, '', url);
}

export function Workspace(props: { client: WorkspaceClient; target: 'local' | 'cloud'; pickFolder?: () => Promise<string | null | undefined>; confirm?: Confirm }) {
  const t = useT();
  const slots = useContext(SlotsContext);
  const { client } = props;
  const confirm = props.confirm ?? browserConfirm;
  const state = useSyncExternalStore(client.subscribe, client.getSnapshot);
  const wide = useWide();
  const [active, setActive] = useState<string | undefined>(readAddress);
  const [draftProject, setDraftProject] = useState<string | undefined>();
  const [mode, setMode] = useState<Mode>('build');
  const [pending, setPending] = useState<{ text: string; turns: number } | undefined>();
  const [sceneKey, setSceneKey] = useState(0);
  const [sidebarOpen, setSidebarOpen] = useState(() => window.matchMedia?.('(min-width: 768px)').matches ?? true);
  const [settings, setSettings] = useState(false);
  const sidebar = usePaneWidth('sidebar', SIDEBAR_LIMITS);
  const sidebarShown = useRef(0);
  sidebarShown.current = sidebarOpen && wide ? sidebar.width : 0;
  const benchPane = usePaneWidth(
    'bench',
    useMemo(() => benchLimits(() => window.innerWidth, () => sidebarShown.current), []),
  );
  const [maximized, setMaximized] = useState(false);
  const scope = active ?? `draft:${draftProject ?? ''}`;
  const bench = useBenchTabs(scope);

  const view = active ? state.views[active] : undefined;
  const scene = deriveScene({ active, view, failed: active ? state.failed[active] : undefined, pending: !!pending });
  const runningEntry = runningTurn(view);
  const thread = state.threads.find((th) => th.id === active) ?? view?.thread;
  const projectId = active ? thread?.project_id : draftProject;
  const project = state.projects.find((p) => p.id === projectId);
  const title = thread?.title || (active ? t('agent.untitled') : t('agent.newThread'));
  const agents = active ? state.agents[active] : undefined;
  const data = useMemo(() => derivePanelData(view, agents ?? [], state.views), [view, agents, state.views]);
  const agentRunning = (agents ?? []).some((a) => a.running);
  const previewUrl = typeof data.preview?.url === 'string' ? data.preview.url : undefined;
  const announcedPath = typeof data.announced?.path === 'string' ? data.announced.path : undefined;
  const defaultTab: [TabKind, TabParams] = previewUrl ? ['preview', { url: previewUrl }] : data.announced ? ['artifact', { artifact: data.announced }] : ['new', {}];

  // Tabs the workspace opens by itself, per thread, from the last value seen.
  const seenAgents = useRef(new Map<string, number>());
  const seenPreview = useRef(new Map<string, string | undefined>());
  const seenArtifact = useRef(new Map<string, string | undefined>());
  const benchRef = useRef(bench);
  benchRef.current = bench;
  useEffect(() => {
    if (!active || !agents) return;
    const was = seenAgents.current.get(active);
    seenAgents.current.set(active, agents.length);
    if (was === 0 && agents.length > 0) benchRef.current.openTab('agents');
  }, [active, agents]);
  useEffect(() => {
    if (!active || !view) return;
    const m = seenPreview.current;
    const had = m.has(active);
    const was = m.get(active);
    m.set(active, previewUrl);
    if (had && previewUrl && previewUrl !== was) benchRef.current.openTab('preview', { url: previewUrl });
  }, [active, view, previewUrl]);
  useEffect(() => {
    if (!active || !view) return;
    const m = seenArtifact.current;
    const had = m.has(active);
    const was = m.get(active);
    m.set(active, announcedPath);
    if (had && announcedPath && announcedPath !== was && window.matchMedia('(min-width: 768px)').matches && data.announced)
      benchRef.current.openTab('artifact', { artifact: data.announced });
    // Only a new path opens the tab.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [active, view, announcedPath]);
  const defaultKey = `${defaultTab[0]}:${previewUrl ?? ''}:${announcedPath ?? ''}`;
  useEffect(() => {
    if (scene !== 'loading') benchRef.current.ensure(defaultTab[0], defaultTab[1]);
    // The default is identified by its key.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [scope, scene, defaultKey, bench.open]);

  useEffect(() => {
    void client.start(readAddress());
  }, [client]);

  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    writeAddress(active);
  }, [active]);

  useEffect(() => {
    if (pending && (pendingShown(pending, view) || pendingEnded(pending, view))) setPending(undefined);
  }, [pending, view]);

  const select = useCallback(
    (id: string) => {
      if (id === active && !settings) return;
      viewTransition(() => {
        setActive(id);
        setSceneKey((k) => k + 1);
        setPending(undefined);
        setSettings(false);
        if (!window.matchMedia('(min-width: 768px)').matches) setSidebarOpen(false);
      });
      void client.openThread(id);
      void client.loadAgents(id);
    },
    [active, settings, client],
  );

  const newChat = useCallback((projectId?: string) => {
    viewTransition(() => {
      setActive(undefined);
      setDraftProject(projectId);
      setSceneKey((k) => k + 1);
      setPending(undefined);
      setSettings(false);
    });
  }, []);

  const openFolder = useCallback(async () => {
    if (!props.pickFolder) return;
    const path = await props.pickFolder();
    if (path) await client.openFolder(path);
  }, [props, client]);

  const showSettings = useCallback(() => {
    setSettings(true);
    if (!window.matchMedia('(min-width: 768px)').matches) setSidebarOpen(false);
  }, []);

  const onSend = async (input: TurnInput): Promise<boolean> => {
    const p = { text: input.text, turns: view?.turns.length ?? 0 };
    if (scene === 'home') viewTransition(() => setPending(p));
    else setPending(p);
    const res = await client.send(active, input, active ? undefined : { projectId: draftProject });
    if (!res.ok) {
      setPending(undefined);
      return false;
    }
    if (!active && res.threadId) {
      seenAgents.current.set(res.threadId, 0);
      bench.adopt(scope, res.threadId);
      setActive(res.threadId);
    }
    return true;
  };

  const deleteThread = async (id: string) => {
    if (!(await confirm(t('agent.deleteConfirm')))) return;
    if (id === active) setActive(undefined);
    await client.deleteThread(id);
  };
  const deleteProject = async (id: string) => {
    const p = state.projects.find((x) => x.id === id);
    if (!(await confirm(t('agent.deleteProjectConfirm', { name: p?.name ?? '' })))) return;
    await client.deleteProject(id);
  };

  // Commands from menus and shortcuts.
  const commandRef = useRef<(c: Command) => void>(() => {});
  commandRef.current = (c: Command) => {
    if (c === 'new') newChat(active ? thread?.project_id : draftProject);
    else if (c === 'openFolder') void openFolder();
    else if (c === 'toggleSidebar') setSidebarOpen((o) => !o);
    else if (c === 'settings') showSettings();
    else if (c === 'toggleBench') bench.toggle(defaultTab[0], defaultTab[1]);
  };
  useEffect(() => {
    const on = (e: Event) => commandRef.current((e as CustomEvent<Command>).detail);
    window.addEventListener(COMMAND_EVENT, on);
    return () => window.removeEventListener(COMMAND_EVENT, on);
  }, []);

  const focusN = useRef(0);
  const actions: WorkspaceActions = {
    threadId: active,
    openAgent: (id) => {
      bench.openTab('agents', { agentId: id });
      if (!state.views[id]) void client.openThread(id);
    },
    openPreview: () => bench.openTab('preview', { url: previewUrl }),
    openChanges: (path, turnId) => {
      focusN.current += 1;
      // The clicked change's turn, compared with the next turn when there is one.
      bench.openTab('changes', { source: sourceOfTurn(view, turnId), focus: { path, n: focusN.current } });
    },
    openArtifact: (item) => bench.openTab('artifact', { artifact: item }),
    openFile: (path) => bench.openTab('files', { path }),
  };

  const threadMenu: MenuEntry[] = active
    ? [
        {
          label: t('agent.rename'),
          onSelect: () => {
            const v = window.prompt(t('agent.rename'), thread?.title ?? '');
            if (v && v.trim()) void client.renameThread(active, v.trim());
          },
        },
        ...(state.projects.length
          ? ([
              { kind: 'label', label: t('agent.moveTo') },
              ...state.projects.map((p) => ({ label: p.name, checked: thread?.project_id === p.id, onSelect: () => void client.moveThread(active, p.id) })),
              ...(thread?.project_id ? [{ label: t('agent.removeFromProject'), onSelect: () => void client.moveThread(active, '') }] : []),
              { kind: 'separator' },
            ] as MenuEntry[])
          : []),
        { label: t('agent.delete'), danger: true, onSelect: () => void deleteThread(active) },
      ]
    : [];

  const composer = (
    <Composer
      running={!!runningEntry}
      onSend={onSend}
      onStop={() => runningEntry && void client.interrupt(runningEntry.turn.id)}
      onError={(code) => client.report(code)}
      autoFocus
      variant={scene === 'home' ? 'home' : 'thread'}
      onMemory={showSettings}
      mode={mode}
      onMode={setMode}
      projects={state.projects}
      project={active ? undefined : draftProject}
      onProject={active ? undefined : setDraftProject}
    />
  );

  const sidebarEl = (
    <Sidebar
      threads={state.threads}
      listed={state.threadsListed}
      projects={state.projects}
      activeId={active}
      width={sidebar.width}
      footer={slots.sidebarFooter}
      actions={{
        onSelect: select,
        onNew: newChat,
        onDelete: (id) => void deleteThread(id),
        onRename: (id, title) => void client.renameThread(id, title),
        onMove: (id, p) => void client.moveThread(id, p),
        onCreateProject: (name) =>
          void client.createProject(name).then((p) => {
            if (p) newChat(p.id);
          }),
        onOpenFolder: props.pickFolder ? () => void openFolder() : undefined,
        onRenameProject: (id, name) => void client.renameProject(id, name),
        onDeleteProject: (id) => void deleteProject(id),
        onCollapse: () => setSidebarOpen(false),
        onSettings: showSettings,
      }}
    />
  );

  return (
    <WorkspaceActionsContext.Provider value={actions}>
      <div className="pm-workspace flex min-h-0 w-full" style={{ height: 'var(--pm-app-h, 100vh)' }}>
        <SidePane open={sidebarOpen} side="left" width={wide ? sidebar.width + 1 : sidebar.width} label={t('agent.sidebar')} onDismiss={() => setSidebarOpen(false)}>
          <div className="flex h-full">
            {sidebarEl}
            {wide && <PaneHandle pane={sidebar} edge="right" label={t('agent.sidebar')} testId="sidebar-handle" />}
          </div>
        </SidePane>
        {settings ? (
          <Suspense fallback={<div className="min-w-0 flex-1" />}>
            <SettingsScreen target={props.target} projects={state.projects} confirm={confirm} onBack={() => setSettings(false)} />
          </Suspense>
        ) : (
          <main className="flex min-w-0 flex-1 flex-col" data-scene={scene} hidden={bench.open && maximized && wide}>
            <header className="flex h-12 shrink-0 items-center gap-2 px-3">
              {!sidebarOpen && (
                <button type="button" className="pm-icon-btn h-8 w-8" aria-label={t('agent.sidebar')} onClick={() => setSidebarOpen(true)}>
                  <PanelLeftOpen size={16} />
                </button>
              )}
              {project && (
                <>
                  <span className="truncate text-[13px] text-[var(--pm-muted-fg)]">{project.name}</span>
                  <span className="text-[var(--pm-faint-fg)]">/</span>
                </>
              )}
              <h1 className="min-w-0 truncate text-[14px] font-medium" data-testid="thread-title">
                {title}
              </h1>
              {runningEntry && (
                <span className="pm-chip rounded-full px-2 py-0.5 text-[11px]" data-tip={t('agent.runningHint')}>
                  {t('agent.runningBg')}
                </span>
              )}
              <span className="flex-1" />
              {active && (
                <span data-testid="thread-menu" className="contents">
                  <Menu label={t('agent.more')} entries={threadMenu} placement="bottom-end" triggerClassName="pm-icon-btn h-8 w-8" trigger={<MoreHorizontal size={16} />} />
                </span>
              )}
              <button
                type="button"
                className="pm-icon-btn relative h-8 w-8"
                aria-label={t('agent.bench.toggle')}
                aria-pressed={bench.open}
                data-tip={t('agent.bench.toggle')}
                onClick={() => bench.toggle(defaultTab[0], defaultTab[1])}
                data-testid="bench-toggle"
              >
                <PanelRight size={16} />
                {agentRunning && <span className="absolute top-1.5 right-1.5 h-1.5 w-1.5 rounded-full bg-[var(--pm-accent)]" />}
              </button>
            </header>
            {state.error && (
              <div role="alert" className="pm-alert mx-auto mb-2 flex w-full max-w-[48rem] items-center gap-2 rounded-lg px-3 py-2 text-[13px]" data-testid="error-banner">
                <span className="flex-1">{t(`errors.${state.error}`)}</span>
                <button type="button" className="pm-icon-btn h-6 w-6" aria-label={t('agent.dismiss')} onClick={() => client.clearError()}>
                  <X size={14} />
                </button>
              </div>
            )}
            <div className="relative min-h-0 flex-1">
              {scene === 'home' && (
                <div className="flex h-full flex-col items-center justify-end px-4" data-testid="home">
                  <h2 className="mb-6 text-[28px] font-semibold tracking-tight">{t('agent.emptyTitle')}</h2>
                </div>
              )}
              {scene === 'thread' && (view ? <ThreadView key={sceneKey} view={view} pending={pending} /> : <ThreadView key={sceneKey} view={{ thread: { id: '' }, turns: [] }} pending={pending} />)}
              {scene === 'loading' && <ThreadSkeleton />}
              {scene === 'error' && (
                <div className="flex h-full flex-col items-center justify-center gap-3" data-testid="load-error">
                  <p className="text-[14px]">{t('agent.flow.loadFailed')}</p>
                  <button type="button" className="pm-btn rounded-md px-3 py-1.5 text-[13px]" onClick={() => active && void client.openThread(active)}>
                    {t('agent.flow.retry')}
                  </button>
                </div>
              )}
            </div>
            {/* One place in the tree for every scene, so the composer is never
                remounted (a message being sent, or one that came back, stays). */}
            <div className={scene === 'home' ? 'flex min-h-0 flex-1 justify-center px-4 pb-[12vh]' : 'mx-auto w-full max-w-[48rem] px-4 pb-4'}>
              <div className={scene === 'home' ? 'w-full max-w-[42rem]' : 'w-full'}>{composer}</div>
            </div>
          </main>
        )}
        {!settings && (
          <SidePane
            open={bench.open}
            side="right"
            width={benchPane.width + (wide && !maximized ? 1 : 0)}
            fill={bench.open && maximized && wide}
            fullscreenOnMobile
            keepMounted={bench.tabs.some((x) => x.kind === 'terminal')}
            label={t('agent.bench.workspace')}
            onDismiss={() => bench.hide()}
          >
            <div className="flex h-full">
              {wide && !maximized && <PaneHandle pane={benchPane} edge="left" label={t('agent.bench.resize')} testId="bench-handle" />}
              <div className="min-w-0 flex-1">
                <Suspense fallback={null}>
                <BenchPanel
                  bench={bench}
                  data={data}
                  target={props.target}
                  maximized={maximized && wide}
                  sceneKey={sceneKey}
                  loading={scene === 'loading'}
                  title={title}
                  onMaximize={setMaximized}
                  onAgent={(id) => (id ? actions.openAgent(id) : bench.openTab('agents', { agentId: undefined }))}
                  onStop={(turnId) => void client.interrupt(turnId)}
                />
                </Suspense>
              </div>
            </div>
          </SidePane>
        )}
      </div>
    </WorkspaceActionsContext.Provider>
  );
}


// The workspace: sidebar, conversation column with header and composer,
// and the settings screen in place of the conversation when shown.
import { Suspense, useCallback, useContext, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { useBenchTabs, BenchPanel, derivePanelData, type PanelData } from '../panel';
import { SettingsScreen } from '../settings';
import { sourceOfTurn } from '../changes/sources';
import { useT } from '../locales/I18nContext';
import { SlotsContext, WorkspaceActionsContext, type WorkspaceActions } from '../shared/context';
import { SidePane, useWide, viewTransition } from '../design-system';
import { useThreadAddress } from './address';
import { browserConfirm, useCommands, type Confirm } from '../shared/commands';
import { Composer } from './Composer';
import type { Mode } from './composer';
import { PaneHandle, usePaneWidth } from '../shared/PaneResizer';
import { useStableCallbacks } from '../shared/stableCallbacks';
import { benchLimits, SIDEBAR_LIMITS } from '../shared/paneWidth';
import { deriveScene, pendingEnded, pendingShown } from './scene';
import { ErrorBanner, SceneBody } from './SceneBody';
import { Sidebar, type SidebarActions } from './Sidebar';
import { runningEntry, type TurnInput, type ThreadStore } from '../client-core';
import { useAutoTabs } from './useAutoTabs';
import { useNavigation } from './useNavigation';
import { WorkspaceHeader } from './WorkspaceHeader';

// The panel's and the settings' code load when they first open.

export function Workspace(props: { client: ThreadStore; target: 'local' | 'cloud'; pickFolder?: () => Promise<string | null | undefined>; confirm?: Confirm }) {
  const t = useT();
  const slots = useContext(SlotsContext);
  const { client } = props;
  const confirm = props.confirm ?? browserConfirm;
  const state = useSyncExternalStore(client.subscribe, client.getSnapshot);
  const wide = useWide();
  const nav = useNavigation(client);
  const { active, draftProject, setDraftProject, pending, sceneKey, sidebarOpen, settings, setPending, setSidebarOpen, setSettings, setActive, newChat, showSettings } = nav;
  const [mode, setMode] = useState<Mode>('build');
  const sidebar = usePaneWidth('sidebar', SIDEBAR_LIMITS);
  const sidebarShown = useRef(0);
  sidebarShown.current = sidebarOpen && wide ? sidebar.width : 0;
  const benchPane = usePaneWidth(
    'bench',
    useMemo(
      () =>
        benchLimits(
          () => window.innerWidth,
          () => sidebarShown.current,
        ),
      [],
    ),
  );
  const [maximized, setMaximized] = useState(false);
  const scope = active ?? `draft:${draftProject ?? ''}`;
  const bench = useBenchTabs(scope);

  const view = active ? state.views[active] : undefined;
  const scene = deriveScene({ active, view, failed: active ? state.failed[active] : undefined, pending: !!pending });
  const liveEntry = runningEntry(view);
  const thread = state.threads.find((th) => th.id === active) ?? view?.thread;
  const projectId = active ? thread?.project_id : draftProject;
  const project = state.projects.find((p) => p.id === projectId);
  const title = thread?.title || (active ? t('agent.untitled') : t('agent.newThread'));
  const agents = active ? state.agents[active] : undefined;
  const lastData = useRef<PanelData | undefined>(undefined);
  const data = useMemo(() => (lastData.current = derivePanelData(view, agents ?? [], state.views, lastData.current)), [view, agents, state.views]);
  const agentRunning = (agents ?? []).some((a) => a.running);

  const { defaultTab, previewUrl, created: adoptCreated } = useAutoTabs(bench, { active, scope, scene, view, agents, data });
  useThreadAddress(client, active);

  useEffect(() => {
    if (pending && (pendingShown(pending, view) || pendingEnded(pending, view))) setPending(undefined);
  }, [pending, view, setPending]);

  // The server restarted: the open thread and the chosen project are gone with it.
  const restarts = useRef(state.restarts);
  useEffect(() => {
    if (state.restarts === restarts.current) return;
    restarts.current = state.restarts;
    if (active && !state.threads.some((th) => th.id === active)) setActive(undefined);
    if (draftProject) setDraftProject(undefined);
  }, [state.restarts, state.threads, active, draftProject, setActive, setDraftProject]);

  const openFolder = useCallback(async () => {
    if (!props.pickFolder) return;
    const path = await props.pickFolder();
    if (path) await client.openFolder(path);
  }, [props, client]);

  // An attachment's error is about the message being written: it goes once
  // that message is sent or another thread is opened.
  const attachError = useRef<string | undefined>(undefined);
  const dropAttachError = useCallback(() => {
    if (attachError.current !== undefined && client.getSnapshot().error === attachError.current) client.clearError();
    attachError.current = undefined;
  }, [client]);
  useEffect(() => dropAttachError(), [active, dropAttachError]);

  // The send whose pending bubble may still be shown: a view transition runs
  // its update later, possibly after the start has already failed.
  const sending = useRef<object | null>(null);
  const onSend = async (input: TurnInput): Promise<boolean> => {
    const p = { text: input.text, turns: view?.turns.length ?? 0 };
    const token = {};
    sending.current = token;
    if (scene === 'home') viewTransition(() => sending.current === token && setPending(p));
    else setPending(p);
    const res = await client.send(active, input, active ? undefined : { projectId: draftProject });
    if (!res.ok) {
      if (sending.current === token) sending.current = null;
      setPending(undefined);
      return false;
    }
    dropAttachError();
    if (!active && res.threadId) {
      adoptCreated(res.threadId);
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
  useCommands((c) => {
    if (c === 'new') newChat(active ? thread?.project_id : draftProject);
    else if (c === 'openFolder') void openFolder();
    else if (c === 'toggleSidebar') setSidebarOpen((o) => !o);
    else if (c === 'settings') showSettings();
    else if (c === 'toggleBench') bench.toggle(defaultTab[0], defaultTab[1]);
  });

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

  // The composer, the sidebar and the header are memoised and given
  // callbacks that keep their identity: the workspace renders again on each
  // change of the store, and they need not.
  const composerCalls = useStableCallbacks({
    onSend,
    onStop: () => liveEntry && void client.interrupt(liveEntry.turn.id),
    onError: (code: string) => {
      attachError.current = code;
      client.report(code);
    },
    onMemory: showSettings,
    onMode: setMode,
    onProject: active ? undefined : setDraftProject,
  });
  const composer = (
    <Composer running={!!liveEntry} {...composerCalls} autoFocus variant={scene === 'home' ? 'home' : 'thread'} mode={mode} projects={state.projects} project={active ? undefined : draftProject} />
  );

  const sidebarActions = useStableCallbacks<SidebarActions>({
    onSelect: nav.select,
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
  });
  const headerCalls = useStableCallbacks({
    onOpenSidebar: () => setSidebarOpen(true),
    onToggleBench: () => bench.toggle(defaultTab[0], defaultTab[1]),
    onDelete: (id: string) => void deleteThread(id),
  });
  const sidebarEl = (
    <Sidebar threads={state.threads} listed={state.threadsListed} projects={state.projects} activeId={active} width={sidebar.width} footer={slots.sidebarFooter} actions={sidebarActions} />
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
            <WorkspaceHeader
              client={client}
              active={active}
              thread={thread}
              project={project}
              projects={state.projects}
              title={title}
              running={!!liveEntry}
              agentRunning={agentRunning}
              sidebarOpen={sidebarOpen && wide}
              benchOpen={bench.open}
              {...headerCalls}
            />
            <ErrorBanner error={state.error} onDismiss={() => client.clearError()} />
            <SceneBody scene={scene} view={view} pending={pending} sceneKey={sceneKey} onRetry={() => active && void client.openThread(active)} />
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

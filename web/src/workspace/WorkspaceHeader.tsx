// The conversation column's header: the sidebar button, project and thread
// title, the running chip, the thread's menu (rename, move, delete) and the
// panel toggle.
import { memo } from 'react';
import { MoreHorizontal, PanelLeftOpen, PanelRight } from 'lucide-react';
import { useT } from '../locales/I18nContext';
import { Menu, type MenuEntry } from '../design-system';
import type { Project, Thread, ThreadStore } from '../client-core';

export interface WorkspaceHeaderProps {
  client: ThreadStore;
  /** The open thread's id, when one is open. */
  active?: string;
  thread?: Thread;
  project?: Project;
  projects: Project[];
  title: string;
  running: boolean;
  agentRunning: boolean;
  sidebarOpen: boolean;
  benchOpen: boolean;
  onOpenSidebar: () => void;
  onToggleBench: () => void;
  onDelete: (id: string) => void;
}

function WorkspaceHeaderView(props: WorkspaceHeaderProps) {
  const t = useT();
  const { client, active, thread, project, projects } = props;

  const threadMenu: MenuEntry[] = active
    ? [
        {
          label: t('agent.rename'),
          onSelect: () => {
            const v = window.prompt(t('agent.rename'), thread?.title ?? '');
            if (v && v.trim()) void client.renameThread(active, v.trim());
          },
        },
        ...(projects.length
          ? ([
              { kind: 'label', label: t('agent.moveTo') },
              ...projects.map((p) => ({ label: p.name, checked: thread?.project_id === p.id, onSelect: () => void client.moveThread(active, p.id) })),
              ...(thread?.project_id ? [{ label: t('agent.removeFromProject'), onSelect: () => void client.moveThread(active, '') }] : []),
              { kind: 'separator' },
            ] as MenuEntry[])
          : []),
        { label: t('agent.delete'), danger: true, onSelect: () => props.onDelete(active) },
      ]
    : [];

  return (
    <header className="flex h-12 shrink-0 items-center gap-2 px-3">
      {!props.sidebarOpen && (
        <button type="button" className="pm-icon-btn h-8 w-8" aria-label={t('agent.sidebar')} onClick={props.onOpenSidebar}>
          <PanelLeftOpen size={16} />
        </button>
      )}
      {project && (
        <>
          <span className="truncate text-ui text-muted-foreground">{project.name}</span>
          <span className="text-[var(--pm-faint-fg)]">/</span>
        </>
      )}
      <h1 className="min-w-0 truncate text-[14px] font-medium" data-testid="thread-title">
        {props.title}
      </h1>
      {props.running && (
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
        aria-pressed={props.benchOpen}
        data-tip={t('agent.bench.toggle')}
        onClick={props.onToggleBench}
        data-testid="bench-toggle"
      >
        <PanelRight size={16} />
        {props.agentRunning && <span className="absolute top-1.5 right-1.5 h-1.5 w-1.5 rounded-full bg-[var(--pm-accent)]" />}
      </button>
    </header>
  );
}

/** Memoised: it renders again only when its props change. */
export const WorkspaceHeader = memo(WorkspaceHeaderView);

// The sidebar: projects with their chats, loose chats, search, inline
// rename and new-project fields, and the footer with the account menu.
import { useEffect, useRef, useState, type ReactNode, memo } from 'react';
import { ChevronDown, ChevronRight, FolderOpen, FolderPlus, Loader2, MoreHorizontal, PanelLeftClose, Plus, Search, SquarePen } from 'lucide-react';
import { useT } from '../locales/I18nContext';
import { Menu, type MenuEntry } from '../design-system';
import type { Project, Thread } from '../client-core';

export interface SidebarActions {
  onSelect: (id: string) => void;
  onNew: (projectId?: string) => void;
  onDelete: (id: string) => void;
  onRename: (id: string, title: string) => void;
  onMove: (id: string, projectId: string) => void;
  onCreateProject: (name: string) => void;
  onOpenFolder?: () => void;
  onRenameProject: (id: string, name: string) => void;
  onDeleteProject: (id: string) => void;
  onCollapse: () => void;
  onSettings: () => void;
}

function InlineField({ initial, placeholder, onSubmit, onCancel }: { initial: string; placeholder?: string; onSubmit: (v: string) => void; onCancel: () => void }) {
  const [v, setV] = useState(initial);
  const ref = useRef<HTMLInputElement>(null);
  const done = useRef(false);
  useEffect(() => {
    ref.current?.focus();
    ref.current?.select();
  }, []);
  const finish = (submit: boolean) => {
    if (done.current) return;
    done.current = true;
    const text = v.trim();
    if (submit && text) onSubmit(text);
    else onCancel();
  };
  return (
    <input
      ref={ref}
      value={v}
      placeholder={placeholder}
      aria-label={placeholder}
      data-testid="inline-field"
      className="pm-input h-8 w-full rounded-md px-2 text-ui"
      onChange={(e) => setV(e.target.value)}
      onBlur={() => finish(false)}
      onKeyDown={(e) => {
        if (e.key === 'Enter' && !e.nativeEvent.isComposing && e.keyCode !== 229) {
          e.preventDefault();
          finish(true);
        } else if (e.key === 'Escape') {
          e.preventDefault();
          finish(false);
        }
      }}
    />
  );
}

function ChatRow(props: { thread: Thread; active: boolean; projects: Project[]; actions: SidebarActions }) {
  const t = useT();
  const { thread, actions } = props;
  const [renaming, setRenaming] = useState(false);
  if (renaming)
    return (
      <li className="px-1 py-0.5">
        <InlineField
          initial={thread.title ?? ''}
          onSubmit={(v) => {
            setRenaming(false);
            actions.onRename(thread.id, v);
          }}
          onCancel={() => setRenaming(false)}
        />
      </li>
    );
  const entries: MenuEntry[] = [{ label: t('agent.rename'), onSelect: () => setRenaming(true) }];
  if (props.projects.length) {
    entries.push({ kind: 'label', label: t('agent.moveTo') });
    for (const p of props.projects) entries.push({ label: p.name, checked: thread.project_id === p.id, onSelect: () => actions.onMove(thread.id, p.id) });
    if (thread.project_id) entries.push({ label: t('agent.removeFromProject'), onSelect: () => actions.onMove(thread.id, '') });
    entries.push({ kind: 'separator' });
  }
  entries.push({ label: t('agent.delete'), danger: true, onSelect: () => actions.onDelete(thread.id) });
  return (
    <li className="group relative" data-testid="chat-row" data-thread-id={thread.id}>
      <button
        type="button"
        aria-current={props.active ? 'page' : undefined}
        className="pm-item-row flex h-8 w-full items-center gap-2 rounded-md px-2 pr-8 text-left text-ui"
        onClick={() => actions.onSelect(thread.id)}
      >
        <span className="min-w-0 flex-1 truncate">{thread.title || t('agent.untitled')}</span>
        {thread.running && <Loader2 size={14} className="shrink-0 animate-spin text-muted-foreground" aria-hidden />}
      </button>
      <div className="absolute right-1 top-1 opacity-0 group-focus-within:opacity-100 group-hover:opacity-100">
        <span data-testid="chat-menu" className="contents">
          <Menu label={t('agent.more')} entries={entries} triggerClassName="pm-icon-btn h-6 w-6" trigger={<MoreHorizontal size={14} />} />
        </span>
      </div>
    </li>
  );
}

function ProjectGroup(props: { project: Project; threads: Thread[]; activeId?: string; projects: Project[]; actions: SidebarActions }) {
  const t = useT();
  const { project, actions } = props;
  const [open, setOpen] = useState(true);
  const [all, setAll] = useState(false);
  const [renaming, setRenaming] = useState(false);
  const running = props.threads.some((th) => th.running);
  const shown = all ? props.threads : props.threads.slice(0, 5);
  return (
    <li data-testid="project-row" data-project-id={project.id}>
      {renaming ? (
        <div className="px-1 py-0.5">
          <InlineField
            initial={project.name}
            onSubmit={(v) => {
              setRenaming(false);
              actions.onRenameProject(project.id, v);
            }}
            onCancel={() => setRenaming(false)}
          />
        </div>
      ) : (
        <div className="group relative">
          <button type="button" aria-expanded={open} className="pm-item-row flex h-8 w-full items-center gap-1.5 rounded-md px-2 pr-14 text-left text-ui" onClick={() => setOpen((o) => !o)}>
            {open ? <ChevronDown size={14} aria-hidden /> : <ChevronRight size={14} aria-hidden />}
            <span className="min-w-0 flex-1 truncate font-medium">{project.name}</span>
            {!open && running && <Loader2 size={14} className="animate-spin" aria-hidden />}
          </button>
          <div className="absolute right-1 top-1 flex opacity-0 group-focus-within:opacity-100 group-hover:opacity-100">
            <button type="button" className="pm-icon-btn h-6 w-6" aria-label={t('agent.newInProject')} onClick={() => actions.onNew(project.id)}>
              <Plus size={14} />
            </button>
            <span data-testid="project-menu" className="contents">
              <Menu
                label={t('agent.more')}
                triggerClassName="pm-icon-btn h-6 w-6"
                trigger={<MoreHorizontal size={14} />}
                entries={[
                  { label: t('agent.newInProject'), onSelect: () => actions.onNew(project.id) },
                  { label: t('agent.rename'), onSelect: () => setRenaming(true) },
                  { label: t('agent.deleteProject'), danger: true, onSelect: () => actions.onDeleteProject(project.id) },
                ]}
              />
            </span>
          </div>
        </div>
      )}
      {open && (
        <ul className="ml-3">
          {shown.map((th) => (
            <ChatRow key={th.id} thread={th} active={th.id === props.activeId} projects={props.projects} actions={actions} />
          ))}
          {props.threads.length > 5 && (
            <li>
              <button type="button" className="pm-link-btn px-2 text-[12px]" onClick={() => setAll((a) => !a)}>
                {all ? t('agent.showLess') : t('agent.showMore')}
              </button>
            </li>
          )}
        </ul>
      )}
    </li>
  );
}

function Section({ title, action, children }: { title: string; action?: ReactNode; children: ReactNode }) {
  return (
    <section className="mt-4">
      <div className="flex h-7 items-center justify-between px-2 text-[12px] font-medium text-muted-foreground">
        <h2>{title}</h2>
        {action}
      </div>
      {children}
    </section>
  );
}

function SidebarView(props: {
  threads: Thread[];
  /** False while the first thread list is still on its way. */
  listed?: boolean;
  projects: Project[];
  activeId?: string;
  width: number;
  actions: SidebarActions;
  footer?: ReactNode;
}) {
  const t = useT();
  const { actions, projects } = props;
  const [searching, setSearching] = useState(false);
  const [query, setQuery] = useState('');
  const [creating, setCreating] = useState(false);
  const [allChats, setAllChats] = useState(false);
  const projectIds = new Set(projects.map((p) => p.id));
  const loose = props.threads.filter((th) => !th.project_id || !projectIds.has(th.project_id));
  const q = query.trim().toLowerCase();
  const newProject = () => (actions.onOpenFolder ? actions.onOpenFolder() : setCreating(true));
  const projectAction = (
    <button type="button" className="pm-icon-btn h-6 w-6" aria-label={actions.onOpenFolder ? t('agent.openFolder') : t('agent.newProject')} data-testid="new-project" onClick={newProject}>
      {actions.onOpenFolder ? <FolderOpen size={14} /> : <FolderPlus size={14} />}
    </button>
  );
  return (
    <nav className="pm-sidebar flex h-full flex-col" style={{ width: props.width }} aria-label={t('agent.sidebar')} data-testid="sidebar">
      <div className="flex h-12 shrink-0 items-center justify-between px-3">
        <span className="text-[14px] font-semibold">{t('agent.title')}</span>
        <button type="button" className="pm-icon-btn h-7 w-7" aria-label={t('agent.sidebar')} onClick={actions.onCollapse}>
          <PanelLeftClose size={16} />
        </button>
      </div>
      <div className="flex flex-col gap-0.5 px-2">
        <button type="button" className="pm-item-row flex h-8 items-center gap-2 rounded-md px-2 text-ui" data-testid="new-chat" onClick={() => actions.onNew()}>
          <SquarePen size={15} aria-hidden /> {t('agent.newThread')}
        </button>
        <button
          type="button"
          aria-pressed={searching}
          className="pm-item-row flex h-8 items-center gap-2 rounded-md px-2 text-ui"
          onClick={() => {
            setSearching((s) => !s);
            setQuery('');
          }}
        >
          <Search size={15} aria-hidden /> {t('agent.search')}
        </button>
        {searching && (
          <input
            autoFocus
            value={query}
            placeholder={t('agent.searchPlaceholder')}
            aria-label={t('agent.search')}
            className="pm-input mt-1 h-8 rounded-md px-2 text-ui"
            onChange={(e) => setQuery(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Escape') {
                setSearching(false);
                setQuery('');
              }
            }}
          />
        )}
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto px-2 pb-2">
        {q ? (
          <Section title={t('agent.search')}>
            {(() => {
              const hits = props.threads.filter((th) => (th.title ?? '').toLowerCase().includes(q));
              return hits.length ? (
                <ul>
                  {hits.map((th) => (
                    <ChatRow key={th.id} thread={th} active={th.id === props.activeId} projects={projects} actions={actions} />
                  ))}
                </ul>
              ) : (
                <p className="px-2 text-ui text-muted-foreground">{t('agent.noResults')}</p>
              );
            })()}
          </Section>
        ) : (
          <>
            <Section title={t('agent.projects')} action={projectAction}>
              <ul>
                {creating && (
                  <li className="px-1 py-0.5">
                    <InlineField
                      initial=""
                      placeholder={t('agent.projectName')}
                      onSubmit={(v) => {
                        setCreating(false);
                        actions.onCreateProject(v);
                      }}
                      onCancel={() => setCreating(false)}
                    />
                  </li>
                )}
                {projects.length === 0 && !creating && (
                  <li>
                    <button type="button" className="pm-item-row flex h-8 w-full items-center gap-2 rounded-md px-2 text-ui text-muted-foreground" onClick={newProject}>
                      {actions.onOpenFolder ? t('agent.openFolder') : t('agent.newProject')}
                    </button>
                  </li>
                )}
                {projects.map((p) => (
                  <ProjectGroup key={p.id} project={p} threads={props.threads.filter((th) => th.project_id === p.id)} activeId={props.activeId} projects={projects} actions={actions} />
                ))}
              </ul>
            </Section>
            <Section title={t('agent.threads')}>
              {loose.length === 0 && props.listed === false ? (
                <div className="flex flex-col gap-2 px-2 py-1.5" aria-busy="true" data-testid="threads-loading">
                  {[70, 52, 61].map((w) => (
                    <span key={w} className="pm-skeleton block h-3.5 rounded" style={{ width: `${w}%` }} />
                  ))}
                </div>
              ) : loose.length === 0 ? (
                <p className="px-2 text-ui text-muted-foreground">{t('agent.noThreads')}</p>
              ) : (
                <ul>
                  {(allChats ? loose : loose.slice(0, 20)).map((th) => (
                    <ChatRow key={th.id} thread={th} active={th.id === props.activeId} projects={projects} actions={actions} />
                  ))}
                  {loose.length > 20 && !allChats && (
                    <li>
                      <button type="button" className="pm-link-btn px-2 text-[12px]" onClick={() => setAllChats(true)}>
                        {t('agent.showMore')}
                      </button>
                    </li>
                  )}
                </ul>
              )}
            </Section>
          </>
        )}
      </div>
      <div className="shrink-0 border-t border-[var(--pm-border)] p-2">{props.footer}</div>
    </nav>
  );
}

/** Memoised: it renders again only when its props change. */
export const Sidebar = memo(SidebarView);

// The three uses of an artifact: the card in the conversation, the artifact
// tab of the workspace panel and the artifacts grid.
import { Code2, ExternalLink, FileText, Film, FolderOpen, Globe, Image as ImageIcon, MoreHorizontal, Music, FileType2, Download, type LucideIcon } from 'lucide-react';
import { useT } from '../locales/I18nContext';
import { useWorkspaceActions } from '../shared/context';
import type { Item } from '../client-core/records';
import { safeLinkUrl } from '../lib/safeUrl';
import { Menu, useMediaQuery, type MenuEntry } from '../design-system';
import { artifactState, descriptorOf, type ArtifactState, type ViewerKind } from './descriptor';
import { useArtifactData } from './load';
import { downloadArtifact, openInWindow } from './openWindow';
import { Stage } from './Stage';

export const KIND_ICONS: Record<ViewerKind, LucideIcon> = {
  html: Globe,
  markdown: FileText,
  image: ImageIcon,
  video: Film,
  audio: Music,
  pdf: FileType2,
  code: Code2,
};

const ITEM_KIND_ICONS: Record<string, LucideIcon> = { preview: Globe, web: Globe, image: ImageIcon, video: Film, document: FileText };

/** Conversation card of an artifact item with a path. */
export function ArtifactCard({ item }: { item: Item }) {
  const t = useT();
  const actions = useWorkspaceActions();
  const tall = useMediaQuery('(min-width: 640px)');
  const d = descriptorOf(item);
  const state = artifactState(item);
  const load = useArtifactData(actions.threadId, d, state === 'ready');
  if (!d) return null;
  const data = load.data;
  const entries: MenuEntry[] = [
    ...(data
      ? [
          { label: t('agent.artifact.openWindow'), onSelect: () => openInWindow(d, data) },
          { label: t('agent.artifact.download'), onSelect: () => downloadArtifact(d, data) },
        ]
      : []),
    { label: t('agent.artifact.copyPath'), onSelect: () => void navigator.clipboard?.writeText(d.path).catch(() => {}) },
    { label: t('agent.artifact.showInFiles'), onSelect: () => actions.openFile(d.path) },
  ];
  const height = d.kind === 'audio' ? '7rem' : tall ? 440 : 360;
  return (
    <figure className="flex flex-col gap-1.5" data-testid="artifact-card" data-kind={d.kind}>
      <figcaption className="flex items-center gap-2">
        <span className="min-w-0 flex-1 truncate text-ui font-medium">{d.title}</span>
        {state === 'ready' && (
          <button type="button" className="pm-btn rounded-md px-2 py-0.5 text-[12px]" onClick={() => actions.openArtifact(item)} data-testid="artifact-open">
            {t('agent.artifact.open')}
          </button>
        )}
        <Menu label={t('agent.artifact.more')} entries={entries} placement="bottom-end" triggerClassName="pm-icon-btn h-7 w-7" trigger={<MoreHorizontal size={15} />} />
      </figcaption>
      <Stage descriptor={d} state={state} load={load} scroll="hidden" className="rounded-xl border border-[var(--pm-border)]" style={{ height }} />
    </figure>
  );
}

/** The artifact tab: the live item of the path when there is one, else the tab's item. */
export function ArtifactViewer({ threadId, item, live, running }: { threadId?: string; item: Item; live?: Item; running: boolean }) {
  const t = useT();
  const actions = useWorkspaceActions();
  const src = live ?? item;
  const d = descriptorOf(src);
  let state: ArtifactState = live ? artifactState(live) : 'ready';
  if (live && live.action === 'prepare' && state === 'pending' && !running) state = 'missing';
  const load = useArtifactData(threadId, d, state === 'ready');
  if (!d) return null;
  const Icon = KIND_ICONS[d.kind];
  const data = load.data;
  return (
    <div className="flex h-full min-h-0 flex-col" data-testid="artifact-viewer">
      <div className="flex h-10 shrink-0 items-center gap-2 border-b border-[var(--pm-border)] px-3">
        <Icon size={15} className="shrink-0 text-muted-foreground" />
        <span className="truncate text-ui font-medium">{d.title}</span>
        <code className="min-w-0 flex-1 truncate text-[11.5px] text-muted-foreground">{d.path}</code>
        {data && (
          <>
            <button type="button" className="pm-icon-btn h-7 w-7" aria-label={t('agent.artifact.openWindow')} data-tip={t('agent.artifact.openWindow')} onClick={() => openInWindow(d, data)}>
              <ExternalLink size={14} />
            </button>
            <button type="button" className="pm-icon-btn h-7 w-7" aria-label={t('agent.artifact.download')} data-tip={t('agent.artifact.download')} onClick={() => downloadArtifact(d, data)}>
              <Download size={14} />
            </button>
          </>
        )}
        <button type="button" className="pm-icon-btn h-7 w-7" aria-label={t('agent.artifact.showInFiles')} data-tip={t('agent.artifact.showInFiles')} onClick={() => actions.openFile(d.path)}>
          <FolderOpen size={14} />
        </button>
      </div>
      <Stage descriptor={d} state={state} load={load} scroll="thin" className="min-h-0 flex-1" />
    </div>
  );
}

function hostOrUrl(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}

/** The artifacts tab: every artifact, newest first. */
export function ArtifactGrid({ artifacts, onPreview, onArtifact }: { artifacts: Item[]; onPreview: (url: string) => void; onArtifact: (item: Item) => void }) {
  const t = useT();
  if (!artifacts.length) return <p className="p-6 text-center text-ui text-muted-foreground">{t('agent.bench.noArtifacts')}</p>;
  const list = [...artifacts].reverse();
  return (
    <div className="grid h-full grid-cols-2 content-start gap-3 overflow-auto p-4 lg:grid-cols-3" data-testid="artifact-grid">
      {list.map((it) => {
        const d = descriptorOf(it);
        const url = typeof it.url === 'string' ? it.url : '';
        const Icon = d ? KIND_ICONS[d.kind] : (ITEM_KIND_ICONS[String(it.kind ?? '')] ?? Globe);
        const subtitle = d ? d.path : hostOrUrl(url);
        const title = (typeof it.title === 'string' && it.title) || subtitle;
        const body = (
          <>
            <span className="flex aspect-video items-center justify-center rounded-lg bg-[var(--pm-surface-muted)]">
              <Icon size={22} className="text-muted-foreground" />
            </span>
            <span className="mt-2 block truncate text-ui font-medium">{title}</span>
            <span className="block truncate text-[12px] text-muted-foreground">{subtitle}</span>
          </>
        );
        const cls = 'pm-card block min-w-0 p-2 text-left hover:bg-[var(--pm-hover)]';
        if (d)
          return (
            <button key={it.id} type="button" className={cls} onClick={() => onArtifact(it)} data-testid="artifact-tile">
              {body}
            </button>
          );
        if (it.kind === 'preview')
          return (
            <button key={it.id} type="button" className={cls} onClick={() => onPreview(url)} data-testid="artifact-tile">
              {body}
            </button>
          );
        return (
          <a key={it.id} href={safeLinkUrl(url) ?? undefined} target="_blank" rel="noopener noreferrer" className={cls} data-testid="artifact-tile">
            {body}
          </a>
        );
      })}
    </div>
  );
}

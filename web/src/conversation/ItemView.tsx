// One item of a turn's timeline, by type.
import { lazy, memo, Suspense, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import useSWR from 'swr';
import { Brain, ChevronRight, Globe, Layers, Link as LinkIcon, NotebookPen, PencilLine, Search, Terminal, Users } from 'lucide-react';
import { useT } from '../locales/I18nContext';
import { useTransport, useWorkspaceActions } from '../shared/context';
import type { AgentMessageItem, FileChangeItem, MemoryItem, UserMessageItem, WebSearchItem } from '../client-core/records';
import { safeLinkUrl } from '../lib/safeUrl';
import { REQUEST_OPTIONS } from '../lib/requests';
import { Collapsible } from '../design-system';
import { AgentAvatar, displayName as agentDisplayName } from '../avatar';
import { CountBadge } from '../changes/CountBadge';
import { diffStats, type FlowItem } from './flow';
import { Markdown } from '../markdown';
import { useTypewriter } from './typewriter';
import { useObjectUrl } from '../artifacts/load';
import { useKept, useKeptMap } from './kept';

// The diff table loads with the first memory diff that is opened.
const CompactDiff = lazy(() => import('../changes/CompactDiff').then((m) => ({ default: m.CompactDiff })));

// Artifact cards load their viewer code with the first card.
const ArtifactCard = lazy(() => import('../artifacts/ArtifactViews').then((m) => ({ default: m.ArtifactCard })));

const inProgress = (it: FlowItem) => it.status === 'in_progress';

export function hostOf(url: string): string {
  try {
    return new URL(url).hostname.replace(/^www\./, '');
  } catch {
    return url;
  }
}

function Shimmer({ on, children }: { on: boolean; children: ReactNode }) {
  return <span className={on ? 'pm-shimmer' : undefined}>{children}</span>;
}

/**
 * An expandable row: icon, label and a chevron; without body it is not
 * clickable. keep: the item's id, under which the thread keeps it open.
 */
export function ExpandRow(props: { icon: ReactNode; label: ReactNode; body?: ReactNode; testId?: string; keep?: string }) {
  const [open, setOpen] = useKept(props.keep && `row:${props.keep}`, false);
  const has = props.body !== undefined && props.body !== null && props.body !== false;
  return (
    <div className="pm-xrow" data-testid={props.testId} data-open={open || undefined}>
      <button
        type="button"
        className="pm-xrow-head group flex max-w-full items-center gap-2 text-left text-ui text-muted-foreground"
        disabled={!has}
        aria-expanded={has ? open : undefined}
        onClick={() => setOpen((o) => !o)}
      >
        <span className="shrink-0">{props.icon}</span>
        <span className="min-w-0 truncate">{props.label}</span>
        {has && <ChevronRight size={14} className={`pm-chevron shrink-0 ${open ? 'rotate-90' : ''}`} aria-hidden />}
      </button>
      {has && (
        <Collapsible open={open}>
          <div className="pt-1.5">{props.body}</div>
        </Collapsible>
      )}
    </div>
  );
}

/**
 * A scrolling box that follows its end while live and the reader is near it.
 * Its layout is read once per frame, however often its text grows, and its
 * fades change state only when they change. keep: the item's id, under which
 * the thread keeps where the reader scrolled it.
 */
function FollowBox({ children, live, className, keep }: { children: ReactNode; live: boolean; className: string; keep?: string }) {
  const ref = useRef<HTMLDivElement>(null);
  const kept = useKeptMap();
  const keyOf = keep && `box:${keep}`;
  useLayoutEffect(() => {
    const at = keyOf && kept?.get(keyOf);
    if (typeof at === 'number' && ref.current) ref.current.scrollTop = at;
  }, [kept, keyOf]);
  const near = useRef(true);
  const following = useRef(live);
  following.current = live;
  const frame = useRef<number | null>(null);
  const [fade, setFade] = useState({ top: false, bottom: false });
  const measure = () => {
    const el = ref.current;
    if (!el) return;
    const below = el.scrollHeight - el.scrollTop - el.clientHeight;
    near.current = below <= 24;
    const top = el.scrollTop > 2;
    const bottom = below > 2;
    setFade((f) => (f.top === top && f.bottom === bottom ? f : { top, bottom }));
  };
  useEffect(() => {
    if (frame.current !== null) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = null;
      const el = ref.current;
      if (el && following.current && near.current) el.scrollTop = el.scrollHeight;
      measure();
    });
  });
  useEffect(
    () => () => {
      if (frame.current !== null) cancelAnimationFrame(frame.current);
    },
    [],
  );
  return (
    <div
      ref={ref}
      onScroll={() => {
        if (keyOf && kept && ref.current) kept.set(keyOf, ref.current.scrollTop);
        measure();
      }}
      className={`pm-follow ${className}`}
      data-fade-top={fade.top || undefined}
      data-fade-bottom={fade.bottom || undefined}
    >
      {children}
    </div>
  );
}

function AgentMessage({ item }: { item: AgentMessageItem }) {
  const text = useTypewriter(item.text ?? '', inProgress(item));
  return (
    <div className="pm-agent-msg text-[15px] leading-relaxed" data-testid="agent-message">
      <Markdown text={text} streaming={inProgress(item)} />
    </div>
  );
}

function AttachmentImage({ url, label }: { url: string; label: string }) {
  const transport = useTransport();
  // Loaded through the transport object (its methods use `this`); a
  // synchronous throw becomes a rejection, never a render failure. A failed
  // load is asked again when the image is next shown. The object address
  // is released when the thumbnail goes.
  const { data: blob } = useSWR<Blob>(transport.loadAttachment ? `attachment:${url}` : null, async () => transport.loadAttachment!(url), REQUEST_OPTIONS);
  const src = useObjectUrl(blob);
  if (!src) return <span className="pm-skeleton block h-28 w-28 animate-pulse rounded-lg" />;
  return (
    <a href={src} target="_blank" rel="noopener noreferrer" aria-label={label} className="rounded-lg">
      <img src={src} alt={label} className="h-28 w-28 rounded-lg object-cover" />
    </a>
  );
}

function UserMessage({ item }: { item: UserMessageItem }) {
  const t = useT();
  const images = item.images ?? [];
  return (
    <div className="flex flex-col items-end gap-2" data-testid="user-message">
      {images.length > 0 && (
        <div className="flex flex-wrap justify-end gap-2">
          {images.map((u, i) => (
            <AttachmentImage key={u} url={u} label={images.length > 1 ? `${t('agent.image')} ${i + 1}` : t('agent.image')} />
          ))}
        </div>
      )}
      {item.text && <div className="pm-bubble max-w-[85%] whitespace-pre-wrap rounded-2xl px-4 py-2.5 text-[15px]">{item.text}</div>}
    </div>
  );
}

function FileChange({ item }: { item: FileChangeItem }) {
  const t = useT();
  const actions = useWorkspaceActions();
  const changes = item.changes ?? [];
  const paths = changes.map((c) => c.path ?? '').filter(Boolean);
  const done = !inProgress(item);
  const stats = diffStats(changes.map((c) => c.diff));
  const clickable = done && paths.length > 0 && changes.some((c) => c.diff);
  const body = (
    <>
      <PencilLine size={14} aria-hidden />
      <Shimmer on={!done}>{done ? t('agent.edited') : t('agent.editing')}</Shimmer>
      <span className="min-w-0 truncate font-mono text-[12px] text-[var(--pm-fg)]">{paths.join(', ')}</span>
      {done && <CountBadge add={stats.added} del={stats.removed} />}
    </>
  );
  const cls = 'flex max-w-full items-center gap-2 text-ui text-muted-foreground';
  return clickable ? (
    <button type="button" className={cls} data-testid="file-change" data-tip={t('agent.diff.view')} onClick={() => actions.openChanges(paths[0], item.turn_id ?? '')}>
      {body}
    </button>
  ) : (
    <div className={cls} data-testid="file-change">
      {body}
    </div>
  );
}

function ResultLink({ url, label }: { url: string; label: ReactNode }) {
  const safe = safeLinkUrl(url);
  return safe ? (
    <a href={safe} target="_blank" rel="noopener noreferrer" className="pm-link truncate">
      {label}
    </a>
  ) : (
    <span className="truncate">{label}</span>
  );
}

function WebSearch({ item }: { item: WebSearchItem }) {
  const t = useT();
  const action = item.action ?? '';
  const url = item.url ?? '';
  if (action === 'open_page' || action === 'read_link' || action === 'find_in_page') {
    return (
      <div className="flex max-w-full items-center gap-2 text-ui text-muted-foreground">
        <Globe size={14} aria-hidden />
        <span>{action === 'find_in_page' ? `${t('agent.found')} ${item.query ?? ''}` : t('agent.read')}</span>
        {url && <ResultLink url={url} label={item.title || hostOf(url)} />}
      </div>
    );
  }
  const results = item.results ?? [];
  return (
    <ExpandRow
      keep={item.id}
      icon={<Search size={14} />}
      label={
        <>
          <Shimmer on={inProgress(item)}>{t('agent.searched')}</Shimmer> <span className="text-[var(--pm-fg)]">{item.query ?? ''}</span>
        </>
      }
      body={
        results.length ? (
          <ul className="ml-1.5 border-l border-[var(--pm-border)] pl-3 text-ui">
            {results.map((r, i) => (
              <li key={i} className="flex gap-2 truncate">
                <ResultLink url={r.url ?? ''} label={r.title || r.url} />
                <span className="text-muted-foreground">{r.site_name || hostOf(r.url ?? '')}</span>
              </li>
            ))}
          </ul>
        ) : undefined
      }
    />
  );
}

function memoryPath(item: MemoryItem): string {
  const p = item.changes?.[0]?.path || item.title || '';
  return p.replace(/^\/memories\//, '');
}

function ItemViewInner({ item }: { item: FlowItem }) {
  const t = useT();
  const actions = useWorkspaceActions();
  const live = inProgress(item);
  switch (item.type) {
    case 'user_message':
      return <UserMessage item={item} />;
    case 'agent_message':
      return <AgentMessage item={item} />;
    case 'reasoning': {
      const text = item.text ?? '';
      const lastLine =
        text
          .split('\n')
          .filter((l) => l.trim())
          .pop() ?? '';
      return (
        <ExpandRow
          keep={item.id}
          testId="reasoning"
          icon={<Brain size={14} />}
          label={
            live ? (
              <>
                <Shimmer on>{t('agent.thinking')}</Shimmer> <span className="text-[var(--pm-faint-fg)]">{lastLine}</span>
              </>
            ) : (
              t('agent.thought')
            )
          }
          body={
            text ? (
              <FollowBox live={live} keep={item.id} className="pm-box max-h-40 whitespace-pre-wrap text-ui">
                {text}
              </FollowBox>
            ) : undefined
          }
        />
      );
    }
    case 'command':
      return (
        <ExpandRow
          keep={item.id}
          testId="command"
          icon={<Terminal size={14} />}
          label={
            <>
              <Shimmer on={live}>{live ? t('agent.running') : t('agent.ran')}</Shimmer> <code className="font-mono text-[12px] text-[var(--pm-fg)]">{item.command ?? ''}</code>
            </>
          }
          body={
            <FollowBox live={live} keep={item.id} className={`pm-box font-mono text-[12px] whitespace-pre ${live ? 'h-40' : 'max-h-72'}`}>
              {item.output ?? ''}
            </FollowBox>
          }
        />
      );
    case 'file_change':
      return <FileChange item={item} />;
    case 'web_search':
      return <WebSearch item={item} />;
    case 'compaction':
      return (
        <ExpandRow
          keep={item.id}
          icon={<Layers size={14} />}
          label={<Shimmer on={live}>{live ? t('agent.compacting') : item.status === 'failed' ? t('agent.compactFailed') : t('agent.compacted')}</Shimmer>}
          body={item.text ? <Markdown text={item.text} /> : undefined}
        />
      );
    case 'memory': {
      const kind = item.kind ?? '';
      const label = item.status === 'failed' ? t('agent.memory.failed') : kind === 'view' ? t('agent.memory.viewed') : kind === 'delete' ? t('agent.memory.deleted') : t('agent.memory.updated');
      const diff = item.changes?.[0]?.diff;
      return (
        <ExpandRow
          keep={item.id}
          icon={<NotebookPen size={14} />}
          label={
            <>
              <Shimmer on={live}>{label}</Shimmer> <span className="font-mono text-[12px] text-[var(--pm-fg)]">{memoryPath(item)}</span>
            </>
          }
          body={
            diff ? (
              <Suspense fallback={null}>
                <CompactDiff diff={diff} path={item.changes?.[0]?.path} />
              </Suspense>
            ) : item.output ? (
              <pre className="pm-box max-h-72 overflow-auto font-mono text-[12px]">{item.output}</pre>
            ) : undefined
          }
        />
      );
    }
    case 'subagent': {
      const action = item.action ?? '';
      if (action === 'wait' || action === 'list') {
        const label = action === 'list' ? t('agent.subagent.list') : live ? t('agent.subagent.wait') : t('agent.subagent.waited');
        const out = (item.output ?? '').trim();
        return (
          <ExpandRow
            keep={item.id}
            icon={<Users size={14} />}
            label={
              <>
                <Shimmer on={live}>{label}</Shimmer> <span>{item.text ?? ''}</span>
              </>
            }
            body={out ? <pre className="pm-box max-h-72 overflow-auto whitespace-pre-wrap text-[12px]">{out}</pre> : undefined}
          />
        );
      }
      const ids = item.agent_ids ?? [];
      return (
        <div className="flex flex-col gap-1">
          <button type="button" className="flex items-center gap-2 text-ui text-muted-foreground" onClick={() => ids[0] && actions.openAgent(ids[0])}>
            <AgentAvatar name={item.title ?? ''} size={16} running={live} />
            <span>{action === 'send' ? t('agent.subagent.send') : t('agent.subagent.spawn')}</span>
            <span className="pm-chip">{agentDisplayName(item.title ?? '')}</span>
          </button>
          {item.text && <p className="line-clamp-3 text-ui">{item.text}</p>}
        </div>
      );
    }
    case 'artifact': {
      const url = item.url ?? '';
      if (item.kind === 'preview') {
        if (live || !url) return <div className="text-ui text-muted-foreground">{t('agent.openingPreview')}</div>;
        return (
          <button type="button" className="pm-card flex w-full items-center gap-3 text-left" onClick={() => actions.openPreview()}>
            <Globe size={16} />
            <span className="min-w-0 flex-1">
              <span className="block truncate text-[14px]">{item.title ?? ''}</span>
              <span className="block truncate text-[12px] text-muted-foreground">{hostOf(url)}</span>
            </span>
            <span className="text-[12px]">{t('agent.openPreview')}</span>
          </button>
        );
      }
      if (item.path)
        return (
          <Suspense fallback={<div className="pm-stage h-[360px] rounded-xl border border-[var(--pm-border)]" />}>
            <ArtifactCard item={item} />
          </Suspense>
        );
      const safe = safeLinkUrl(url);
      return (
        <div className="pm-card flex items-center gap-3">
          <LinkIcon size={16} />
          {safe ? (
            <a href={safe} target="_blank" rel="noopener noreferrer" className="pm-link min-w-0 flex-1 truncate">
              {item.title || url}
            </a>
          ) : (
            <span className="min-w-0 flex-1 truncate">{item.title || url}</span>
          )}
          <span className="text-[12px] text-muted-foreground">{item.kind ?? ''}</span>
        </div>
      );
    }
    default:
      return null;
  }
}

export const ItemView = memo(ItemViewInner);

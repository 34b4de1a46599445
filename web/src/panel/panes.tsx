// The simpler panes of the workspace panel: new tab, preview, sub-agents,
// logs and environment.
import { memo, useEffect, useState } from 'react';
import { ArrowLeft, ExternalLink, Globe, RotateCw, Search } from 'lucide-react';
import { isDesktop } from '../desktop';
import { useT } from '../locales/I18nContext';
import { errorText } from '../locales/errorText';
import { runningEntry, type Thread, type TurnEntry } from '../client-core/records';
import { useStickToBottom, TurnFlow, UsageFooter } from '../conversation';
import { safeLinkUrl } from '../lib/safeUrl';
import { AgentAvatar, displayName } from '../avatar';
import { asAddress, matchPaths, withScheme } from './address';
import { TAB_KINDS, type CardKind, type TabKind, type TabParams } from './benchTabs';
import { KIND_ICON } from './icons';
import { tabCounts, type CountedData, type PanelData } from './panelData';

/** The new-tab page; it renders again when its lists change, not on every change of the thread. */
export const NewTabPage = memo(function NewTabPage({ data, onOpen }: { data: CountedData; onOpen: (kind: TabKind, params?: TabParams) => void }) {
  const t = useT();
  const [q, setQ] = useState('');
  const address = asAddress(q);
  const paths = matchPaths(
    data.changes.map((c) => c.path),
    q,
  );
  const counts = tabCounts(data);
  const submit = () => {
    if (address) onOpen('preview', { url: address });
    else if (paths[0]) onOpen('files', { path: paths[0] });
  };
  return (
    <div className="mx-auto flex w-full max-w-[34rem] flex-col gap-6 px-6 py-10" data-testid="new-tab">
      <div className="relative">
        <label className="pm-input flex h-10 items-center gap-2 rounded-full px-4">
          <Search size={15} className="text-muted-foreground" />
          <input
            autoFocus
            className="min-w-0 flex-1 bg-transparent text-[14px] outline-none"
            placeholder={t('agent.bench.search')}
            aria-label={t('agent.bench.search')}
            value={q}
            onChange={(e) => setQ(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.nativeEvent.isComposing) submit();
            }}
          />
        </label>
        {(address || paths.length > 0) && (
          <ul className="pm-card absolute inset-x-0 top-12 z-10 flex flex-col p-1" role="listbox">
            {address && (
              <li>
                <button type="button" className="pm-item-row flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left text-ui" onClick={() => onOpen('preview', { url: address })}>
                  <Globe size={14} />
                  <span className="truncate">{t('agent.bench.open', { url: address })}</span>
                </button>
              </li>
            )}
            {paths.map((p) => (
              <li key={p}>
                <button type="button" className="pm-item-row flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left font-mono text-[12px]" onClick={() => onOpen('files', { path: p })}>
                  {p}
                </button>
              </li>
            ))}
          </ul>
        )}
      </div>
      <section>
        <h3 className="mb-2 text-[12px] font-medium text-muted-foreground">{t('agent.bench.create')}</h3>
        <div className="grid grid-cols-2 gap-2 sm:grid-cols-4">
          {TAB_KINDS.map((k: CardKind) => {
            const Icon = KIND_ICON[k];
            const n = counts[k] ?? 0;
            return (
              <button key={k} type="button" className="pm-card flex flex-col items-start gap-2 p-3 text-left hover:bg-[var(--pm-hover)]" onClick={() => onOpen(k)} data-testid={`card-${k}`}>
                <span className="flex w-full items-center justify-between">
                  <Icon size={16} />
                  {n > 0 && <span className="pm-badge text-[11px] tabular-nums">{n}</span>}
                </span>
                <span className="text-ui">{t(`agent.bench.${k}`)}</span>
              </button>
            );
          })}
        </div>
      </section>
    </div>
  );
});

export function PreviewPane({ url, title, onNavigate }: { url?: string; title?: string; onNavigate: (url: string) => void }) {
  const t = useT();
  const strip = (u?: string) => (u ?? '').replace(/^https:\/\//i, '');
  const [text, setText] = useState(strip(url));
  const [reload, setReload] = useState(0);
  // The frame shown last finished loading (its key: the address and the reload count).
  const [loaded, setLoaded] = useState<string | null>(null);
  // The frame whose address refused the connection (same key).
  const [refused, setRefused] = useState<string | null>(null);
  useEffect(() => setText(strip(url)), [url]);
  const safe = url ? safeLinkUrl(url) : null;
  // A browser shows only a grey icon in a frame whose address refuses the
  // connection, and tells the page nothing: ask the address once beside the
  // frame, and say so when nothing answers there. The desktop's own error page
  // says why in words (and its policy keeps the page from asking such addresses).
  useEffect(() => {
    if (!safe || isDesktop()) return;
    const key = `${reload}\n${safe}`;
    const ctl = new AbortController();
    fetch(safe, { mode: 'no-cors', cache: 'no-store', signal: ctl.signal }).then(
      (r) => void r.body?.cancel().catch(() => {}),
      () => ctl.signal.aborted || setRefused(key),
    );
    return () => ctl.abort();
  }, [safe, reload]);
  if (!url) return <p className="p-6 text-center text-ui text-muted-foreground">{t('agent.bench.noPreview')}</p>;
  const key = `${reload}\n${safe}`;
  return (
    <div className="flex h-full min-h-0 flex-col" data-testid="preview-pane">
      <form
        className="flex h-10 shrink-0 items-center gap-1.5 border-b border-[var(--pm-border)] px-2"
        onSubmit={(e) => {
          e.preventDefault();
          const v = text.trim();
          if (!v) return;
          onNavigate(withScheme(v));
          setReload((r) => r + 1);
        }}
      >
        <button type="button" className="pm-icon-btn h-7 w-7" aria-label={t('agent.bench.refresh')} data-tip={t('agent.bench.refresh')} onClick={() => setReload((r) => r + 1)}>
          <RotateCw size={14} />
        </button>
        <input
          className="pm-input h-7 min-w-0 flex-1 rounded-md px-2 text-[12.5px]"
          aria-label={t('agent.bench.address')}
          value={text}
          onChange={(e) => setText(e.target.value)}
          onFocus={(e) => e.target.select()}
        />
        {safe && (
          <a href={safe} target="_blank" rel="noopener noreferrer" className="pm-icon-btn h-7 w-7" aria-label={t('agent.bench.newTab')} data-tip={t('agent.bench.newTab')}>
            <ExternalLink size={14} />
          </a>
        )}
      </form>
      {safe && (
        <div className="relative min-h-0 flex-1">
          <iframe key={reload} src={safe} sandbox={previewSandbox(safe)} title={title || t('agent.bench.preview')} className="h-full w-full border-0 bg-white" onLoad={() => setLoaded(key)} />
          {refused === key ? (
            <div className="absolute inset-0 grid place-items-center bg-[var(--pm-bg)] p-6 text-center text-ui text-muted-foreground" role="status" data-testid="preview-refused">
              <span className="min-w-0 break-all">{t('agent.bench.previewRefused', { url: strip(safe), port: portOf(safe) })}</span>
            </div>
          ) : (
            loaded !== key && (
              <div className="absolute inset-0 grid place-items-center bg-[var(--pm-bg)] p-6 text-center text-ui text-muted-foreground" role="status" data-testid="preview-loading">
                <span className="flex min-w-0 items-center gap-2">
                  <span className="pm-spin inline-block h-3 w-3 shrink-0 rounded-full border-2 border-[var(--pm-border)] border-t-[var(--pm-fg)]" aria-hidden />
                  <span className="min-w-0 break-all">{t('agent.bench.previewLoading', { url: strip(safe) })}</span>
                </span>
              </div>
            )
          )}
        </div>
      )}
    </div>
  );
}

function agentStatus(a: Thread, data: PanelData): string {
  if (a.running) return 'running';
  const turns = data.views[a.id]?.turns;
  return turns?.length ? turns[turns.length - 1].turn.status : 'completed';
}

function AgentTurns({ turns }: { turns: TurnEntry[] }) {
  const ref = useStickToBottom();
  return (
    <div ref={ref} className="min-h-0 flex-1 overflow-y-auto">
      <div className="flex flex-col gap-8 px-4 py-4">
        {turns.map((e) => (
          <TurnFlow key={e.turn.id} entry={e} />
        ))}
      </div>
    </div>
  );
}

export function AgentsPane({ data, agentId, onAgent, onStop }: { data: PanelData; agentId?: string; onAgent: (id?: string) => void; onStop: (turnId: string) => void }) {
  const t = useT();
  if (!data.agents.length) return <p className="p-6 text-center text-ui text-muted-foreground">{t('agent.noAgents')}</p>;
  const sel = agentId ? data.agents.find((a) => a.id === agentId) : undefined;
  if (sel) {
    const name = sel.agent_name || sel.title || '';
    const view = data.views[sel.id];
    const run = runningEntry(view);
    return (
      <div className="flex h-full min-h-0 flex-col" data-testid="agent-detail">
        <div className="flex h-10 shrink-0 items-center gap-2 border-b border-[var(--pm-border)] px-2">
          <button type="button" className="pm-icon-btn h-7 w-7" aria-label={t('common.back')} onClick={() => onAgent()}>
            <ArrowLeft size={14} />
          </button>
          <AgentAvatar name={name} size={22} running={!!sel.running} />
          <span className="min-w-0 flex-1 truncate text-ui font-medium">{displayName(name)}</span>
          {run && (
            <button type="button" className="pm-btn rounded-md px-2 py-0.5 text-[12px]" onClick={() => onStop(run.turn.id)}>
              {t('agent.stop')}
            </button>
          )}
        </div>
        {view ? (
          <AgentTurns turns={view.turns} />
        ) : (
          <div className="flex flex-1 items-center justify-center">
            <span className="pm-spin inline-block h-4 w-4 rounded-full border-2 border-[var(--pm-border)] border-t-[var(--pm-fg)]" />
          </div>
        )}
      </div>
    );
  }
  const running = data.agents.filter((a) => a.running);
  const done = data.agents.filter((a) => !a.running);
  const section = (label: string, list: Thread[]) =>
    list.length > 0 && (
      <section key={label}>
        <h3 className="mb-1 flex items-center gap-2 px-2 text-[12px] font-medium text-muted-foreground">
          {label} <span className="tabular-nums">{list.length}</span>
        </h3>
        {list.map((a) => {
          const name = a.agent_name || a.title || '';
          return (
            <button key={a.id} type="button" className="pm-item-row flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left" onClick={() => onAgent(a.id)} data-testid="agent-row">
              <AgentAvatar name={name} size={22} running={!!a.running} />
              <span className="min-w-0 flex-1 truncate text-ui">{displayName(name)}</span>
              <span className="text-[12px] text-muted-foreground">{t(`agent.status.${agentStatus(a, data)}`)}</span>
            </button>
          );
        })}
      </section>
    );
  return (
    <div className="flex h-full flex-col gap-4 overflow-auto p-3" data-testid="agents-list">
      {section(t('agent.status.running'), running)}
      {section(t('agent.status.completed'), done)}
    </div>
  );
}

const TOOL_TYPES = new Set(['command', 'file_change', 'web_search']);

export function LogsPane({ data }: { data: PanelData }) {
  const t = useT();
  const turns = data.view?.turns ?? [];
  if (!turns.length) return <p className="p-6 text-center text-ui text-muted-foreground">{t('agent.bench.noLogs')}</p>;
  return (
    <ol className="flex h-full flex-col gap-3 overflow-auto p-4" data-testid="logs">
      {turns.map((e, i) => {
        const st = e.turn.status;
        const dot = st === 'running' ? 'animate-pulse bg-[var(--pm-accent)]' : st === 'failed' ? 'bg-[var(--pm-danger)]' : st === 'interrupted' ? 'bg-[var(--pm-faint-fg)]' : 'bg-[var(--pm-added)]';
        const at = e.turn.created_at ? new Date(e.turn.created_at) : undefined;
        const tools = e.items.filter((it) => TOOL_TYPES.has(it.type)).length;
        const usage = e.turn.usage;
        return (
          <li key={e.turn.id} className="pm-card flex flex-col gap-1 p-3">
            <div className="flex items-center gap-2 text-ui">
              <span className={`h-2 w-2 rounded-full ${dot}`} />
              <span className="font-medium">{t('agent.bench.turn', { n: i + 1 })}</span>
              <span className="text-muted-foreground">{t(`agent.status.${st}`)}</span>
              {at && !Number.isNaN(at.getTime()) && (
                <span className="ml-auto tabular-nums text-[12px] text-muted-foreground">{at.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit' })}</span>
              )}
            </div>
            <p className="text-[12px] text-muted-foreground">
              {t('agent.bench.turnStats', { items: e.items.length, tools })}
              {e.turn.error ? ` · ${errorText(t, e.turn.error)}` : ''}
            </p>
            {usage && <UsageFooter usage={usage} />}
          </li>
        );
      })}
    </ol>
  );
}

const TOOLS = ['node 22', 'pnpm', 'bun', 'python 3', 'uv', 'playwright', 'chromium', 'git'];

export function EnvPane({ data, target, threadId }: { data: PanelData; target: 'local' | 'cloud'; threadId?: string }) {
  const t = useT();
  const preview = typeof data.preview?.url === 'string' ? data.preview.url : undefined;
  const safe = preview ? safeLinkUrl(preview) : null;
  const row = (label: string, value: React.ReactNode) => (
    <div className="grid grid-cols-[9rem_1fr] gap-3 py-2 text-ui" key={label}>
      <dt className="text-muted-foreground">{label}</dt>
      <dd className="min-w-0">{value}</dd>
    </div>
  );
  return (
    <dl className="flex h-full flex-col divide-y divide-[var(--pm-border)] overflow-auto px-4 py-2" data-testid="env">
      {row(t('agent.bench.envTarget'), t(`agent.target.${target}`))}
      {target === 'cloud' && row(t('agent.bench.envSandbox'), t('agent.bench.envSandboxValue'))}
      {target === 'cloud' &&
        row(
          t('agent.bench.envTools'),
          <span className="flex flex-wrap gap-1">
            {TOOLS.map((x) => (
              <span key={x} className="pm-chip text-[11.5px]">
                {x}
              </span>
            ))}
          </span>,
        )}
      {target === 'cloud' && row(t('agent.bench.envIdle'), t('agent.bench.envIdleValue'))}
      {preview &&
        row(
          t('agent.bench.preview'),
          safe ? (
            <a className="pm-link break-all" href={safe} target="_blank" rel="noopener noreferrer">
              {preview}
            </a>
          ) : (
            preview
          ),
        )}
      {row(t('agent.bench.envVars'), <span className="text-muted-foreground">{t('agent.bench.soon')}</span>)}
      {threadId && row(t('agent.bench.envThread'), <code className="text-[12px]">{threadId}</code>)}
    </dl>
  );
}

/**
 * The preview frame's sandbox: the page may run scripts, send forms, open
 * pop-ups and keep its own origin (its storage and requests work), but never
 * navigate the app itself. A page served from the app's own origin does not
 * get its origin: with scripts it could lift its own sandbox.
 */
/** The port an address is asked on (its own, else its scheme's). */
function portOf(url: string): string {
  try {
    const u = new URL(url);
    return u.port || (u.protocol === 'https:' ? '443' : '80');
  } catch {
    return '';
  }
}

export function previewSandbox(url: string): string {
  let own = false;
  try {
    own = new URL(url).origin === window.location.origin;
  } catch {
    own = false;
  }
  return own ? 'allow-scripts allow-forms allow-popups' : 'allow-scripts allow-forms allow-popups allow-same-origin';
}

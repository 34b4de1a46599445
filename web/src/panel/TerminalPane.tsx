// The terminal tab: the agent's commands and, for a cloud sandbox, a live shell.
import { lazy, memo, Suspense, useEffect, useMemo, useRef, useState } from 'react';
import { useT } from '../locales/I18nContext';
import { errorText, type ErrorTexts } from '../locales/errorText';
import { useTransport } from '../shared/context';
import type { CommandItem } from '../client-core/records';
import type { ShellStatus } from './TerminalShell';
import { CHUNK_LINES, chunkOutput, chunkText, type Chunks } from './outputChunks';

const TerminalShell = lazy(() => import('./TerminalShell'));

function Spinner() {
  return <span className="pm-spin inline-block h-3 w-3 shrink-0 rounded-full border-2 border-[var(--pm-border)] border-t-[var(--pm-fg)]" aria-hidden />;
}

export function CommandList({ commands }: { commands: CommandItem[] }) {
  const t = useT();
  const ref = useRef<HTMLDivElement>(null);
  // Follows the end while it is in view; a user who scrolled up stays where they are.
  const atEnd = useRef(true);
  useEffect(() => {
    const el = ref.current;
    if (el && atEnd.current) el.scrollTop = el.scrollHeight;
  }, [commands]);
  if (!commands.length) return <p className="p-6 text-center text-ui text-muted-foreground">{t('agent.noCommands')}</p>;
  return (
    <div
      ref={ref}
      className="h-full overflow-auto p-3 font-mono text-[12.5px] leading-relaxed"
      data-testid="agent-commands"
      onScroll={(e) => {
        const el = e.currentTarget;
        atEnd.current = el.scrollHeight - el.scrollTop - el.clientHeight < 24;
      }}
    >
      {commands.map((c) => (
        <Command key={c.id} c={c} />
      ))}
    </div>
  );
}

/** One command: drawn again only when it changed. */
const Command = memo(function Command({ c }: { c: CommandItem }) {
  return (
    <div className="mb-3" data-testid="agent-command">
      <div className="flex items-center gap-2">
        <span className="min-w-0 break-all">
          <span className="text-[var(--pm-added)]">{c.cwd || '~'}</span>
          {' $ '}
          {c.command}
        </span>
        {c.status === 'in_progress' && <Spinner />}
      </div>
      {c.output && <Output text={c.output} />}
      {typeof c.exit_code === 'number' && c.exit_code !== 0 && <div className="text-[var(--pm-danger)]">exit {c.exit_code}</div>}
    </div>
  );
});

/**
 * A command's output in chunks of lines: the page skips laying out and
 * drawing chunks out of view, and output that grows redraws its last chunk.
 */
function Output({ text }: { text: string }) {
  const last = useRef<Chunks | undefined>(undefined);
  const chunks = useMemo(() => (last.current = chunkOutput(text, last.current)), [text]);
  return (
    <div className="whitespace-pre-wrap break-all text-muted-foreground" data-testid="command-output">
      {chunks.starts.map((_, k) => (
        <OutputChunk key={k} text={chunkText(chunks, k)} />
      ))}
    </div>
  );
}

const OutputChunk = memo(function OutputChunk({ text }: { text: string }) {
  // The size a chunk out of view is taken to have until it was laid out once.
  const lines = Math.min(CHUNK_LINES, text.split('\n').length);
  return (
    <div style={{ contentVisibility: 'auto', containIntrinsicSize: `auto ${lines * 20}px` }} data-testid="output-chunk">
      {text}
    </div>
  );
});

/** The server does not know the conversation (it was restarted and keeps conversations in memory only). */
const TERMINAL_ERRORS: ErrorTexts = { texts: { not_found: 'agent.bench.termGone' } };

export function TerminalPane({ threadId, commands, target, visible }: { threadId?: string; commands: CommandItem[]; target: 'local' | 'cloud'; visible: boolean }) {
  const t = useT();
  const transport = useTransport();
  const shell = target === 'cloud' && !!transport.openTerminal && !!threadId;
  const [choice, setChoice] = useState<'shell' | 'commands'>('shell');
  const [status, setStatus] = useState<ShellStatus>('connecting');
  // Why the last connection failed (an error code), shown beside "Could not connect".
  const [reason, setReason] = useState<string | undefined>();
  const [attempt, setAttempt] = useState(0);
  if (!shell) return <CommandList commands={commands} />;
  const seg = (k: 'shell' | 'commands', label: string) => (
    <button
      type="button"
      role="radio"
      aria-checked={choice === k}
      className={`rounded-md px-2.5 py-0.5 text-[12px] ${choice === k ? 'bg-[var(--pm-bg)] shadow-sm' : 'text-muted-foreground'}`}
      onClick={() => setChoice(k)}
    >
      {label}
    </button>
  );
  return (
    <div className="flex h-full min-h-0 flex-col" data-testid="terminal-pane">
      <div className="flex h-9 shrink-0 items-center gap-2 border-b border-[var(--pm-border)] px-2">
        <div role="radiogroup" aria-label={t('agent.bench.terminal')} className="flex rounded-lg bg-[var(--pm-surface-muted)] p-0.5">
          {seg('shell', t('agent.bench.shell'))}
          {seg('commands', commands.length ? `${t('agent.bench.agentCommands')} ${commands.length}` : t('agent.bench.agentCommands'))}
        </div>
        <span className="flex-1" />
        {choice === 'shell' && (
          <span className="flex items-center gap-2 text-[12px] text-muted-foreground" data-testid="terminal-status" data-status={status}>
            {status === 'open' && <span className="h-2 w-2 rounded-full bg-[var(--pm-added)]" />}
            {status === 'connecting' && (
              <>
                <Spinner />
                {t('agent.bench.termConnecting')}
              </>
            )}
            {(status === 'closed' || status === 'error') && (
              <>
                <span data-testid="terminal-reason">
                  {status === 'closed' ? t('agent.bench.termClosed') : reason ? t('agent.bench.termErrorWhy', { why: errorText(t, reason, TERMINAL_ERRORS) }) : t('agent.bench.termError')}
                </span>
                <button type="button" className="pm-btn rounded-md px-2 py-0.5 text-[12px] text-[var(--pm-fg)]" onClick={() => setAttempt((a) => a + 1)}>
                  {t('agent.bench.reconnect')}
                </button>
              </>
            )}
          </span>
        )}
      </div>
      <div className="relative min-h-0 flex-1">
        <div className="absolute inset-0" hidden={choice !== 'shell'}>
          <Suspense fallback={null}>
            <TerminalShell
              key={`${threadId}:${attempt}`}
              threadId={threadId!}
              visible={visible && choice === 'shell'}
              onStatus={(s, code) => {
                setStatus(s);
                setReason(code);
              }}
            />
          </Suspense>
        </div>
        {choice === 'commands' && <CommandList commands={commands} />}
      </div>
    </div>
  );
}

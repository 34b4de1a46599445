import { Sparkles } from 'lucide-react';
import { useT } from '../locales/I18nContext';
import { Collapsible } from '../design-system';
import type { Usage } from '../client-core';
import { useKept } from './kept';

export function creditsText(u: Usage): string {
  return `${u.estimated ? '~' : ''}${(u.credits ?? 0).toFixed(2)}`;
}

/** keep: the turn's id, under which the thread keeps the footer open. */
export function UsageFooter({ usage, at, keep }: { usage: Usage; at?: string; keep?: string }) {
  const t = useT();
  const [open, setOpen] = useKept(keep && `usage:${keep}`, false);
  const time = at ? new Date(at) : null;
  const valid = time && !Number.isNaN(time.getTime());
  const num = (n?: number) => (n ?? 0).toLocaleString();
  const searches = usage.tool_calls?.web_search ?? 0;
  const [before, after] = t('agent.usage.used', { credits: '\u0000' }).split('\u0000');
  return (
    <div className="pm-usage text-[12px] text-muted-foreground" data-testid="usage-footer">
      <button type="button" className="flex w-full items-center gap-1.5 py-0.5 text-left" onClick={() => setOpen((o) => !o)} aria-expanded={open}>
        <span className="font-mono">{usage.model}</span>
        <Sparkles size={12} aria-hidden />
        <span>
          {before}
          <strong className="font-medium text-[var(--pm-fg)]">{creditsText(usage)}</strong>
          {after}
        </span>
        {valid && (
          <span className="ml-auto tabular-nums" title={time!.toLocaleString()}>
            {time!.toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' })}
          </span>
        )}
      </button>
      <Collapsible open={open}>
        <dl className="grid grid-cols-[auto_1fr] gap-x-4 gap-y-0.5 py-1 tabular-nums">
          <dt>{t('agent.usage.input')}</dt>
          <dd>{num(usage.input_tokens)}</dd>
          <dt>{t('agent.usage.cached')}</dt>
          <dd>{num(usage.cached_tokens)}</dd>
          <dt>{t('agent.usage.output')}</dt>
          <dd>{num(usage.output_tokens)}</dd>
          <dt>{t('agent.usage.reasoning')}</dt>
          <dd>{num(usage.reasoning_tokens)}</dd>
          <dt>{t('agent.usage.requests')}</dt>
          <dd>{num(usage.model_calls)}</dd>
          {searches > 0 && (
            <>
              <dt>{t('agent.usage.searches')}</dt>
              <dd>{num(searches)}</dd>
            </>
          )}
        </dl>
        {usage.estimated && <p className="pb-1">{t('agent.usage.estimated')}</p>}
      </Collapsible>
    </div>
  );
}

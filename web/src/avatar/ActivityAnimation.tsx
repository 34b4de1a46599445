import { useEffect, useMemo, useState } from 'react';
import { useT } from '../locales/I18nContext';
import { prefersReducedMotion, useClock } from '../design-system/motion';
import { activityRows, ROWS, type ActivityCaption } from './activity';
import { durationText } from '../shared/duration';

const TONE_CLASS = ['pm-vusk-kw', 'pm-vusk-fn', 'pm-vusk-str', 'pm-vusk-id', 'pm-vusk-dim'];

export interface ActivityAnimationProps {
  seed: string;
  activity?: ActivityCaption;
  /** Start of the work (ms or a date text), for the elapsed time. */
  since?: number | string;
  title?: string;
  mode?: 'work' | 'open';
}

/** Rows of code-like tokens written out line by line, with a caption of what the agent does. */
export function ActivityAnimation({ seed, activity, since, title, mode = 'work' }: ActivityAnimationProps) {
  const t = useT();
  const rows = useMemo(() => activityRows(seed), [seed]);
  const [counter, setCounter] = useState(7);
  useEffect(() => {
    setCounter(7);
    if (prefersReducedMotion()) return;
    const id = setInterval(() => setCounter((c) => c + 1), mode === 'open' ? 380 : 760);
    return () => clearInterval(id);
  }, [seed, mode]);
  const start = typeof since === 'string' ? Date.parse(since) : since;
  const timed = mode === 'work' && start !== undefined && Number.isFinite(start);
  const now = useClock(timed);

  const first = Math.max(0, counter - 8);
  const shown = [];
  for (let i = first; i <= counter; i++) shown.push(i);

  const caption = mode === 'open' ? t('agent.vusk.opening', { title: title ?? '' }) : t(`agent.vusk.${activity?.key ?? 'weaving'}`, activity?.vars);
  const heading = mode === 'open' ? title : (activity?.target ?? title);

  return (
    <div className="pm-vusk">
      <div className="pm-vusk-card">
        <div className="pm-vusk-head">
          <span className="pm-vusk-dots" aria-hidden="true">
            <i />
            <i />
            <i />
          </span>
          <span className="pm-vusk-title">{heading}</span>
          <span className="pm-vusk-track" aria-hidden="true" />
        </div>
        <div className="pm-vusk-field" aria-hidden="true">
          {shown.map((i) => {
            const row = rows[i % ROWS];
            return (
              <div key={i} className="pm-vusk-row" style={{ top: (i - first) * 22 + 14, paddingLeft: row.indent * 14 }}>
                {row.tokens.map((tk, j) => (
                  <span key={j} className={`pm-vusk-tok ${TONE_CLASS[tk.tone]}`} style={{ width: tk.w, animationDelay: `${j * 90}ms` }} />
                ))}
              </div>
            );
          })}
        </div>
      </div>
      <p className="pm-vusk-caption pm-shimmer" aria-live="polite">
        {caption}
        {timed ? ` ${durationText(now - start!, t)}` : ''}
      </p>
    </div>
  );
}

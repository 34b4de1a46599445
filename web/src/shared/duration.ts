// An elapsed time as the page writes it: seconds, minutes and seconds, or
// hours and minutes (a turn's length, a running agent's time so far).
import type { Translate } from '../locales/i18n';

export function durationText(ms: number, t: Translate): string {
  const n = Math.max(1, Math.round(ms / 1000));
  const h = Math.floor(n / 3600);
  const m = Math.floor((n % 3600) / 60);
  const s = n % 60;
  if (h > 0) return t('agent.flow.dur.h', { h, m });
  if (m > 0) return t('agent.flow.dur.ms', { m, s });
  return t('agent.flow.dur.s', { s });
}

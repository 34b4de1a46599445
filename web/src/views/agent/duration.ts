import type { Translate } from "../../locales/i18n";

/** Elapsed time as the catalog's duration texts: seconds, minutes and seconds, hours and minutes. */
export function durationText(ms: number, t: Translate): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  if (h > 0) return t("agent.flow.dur.h", { h, m });
  if (m > 0) return t("agent.flow.dur.ms", { m, s });
  return t("agent.flow.dur.s", { s });
}

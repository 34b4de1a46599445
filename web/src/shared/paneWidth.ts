// Stored pane widths: "pm_pane_" + pane name, decimal text.
export interface PaneLimits {
  initial: number;
  min: number;
  max: number | (() => number);
}

export const PANE_PREFIX = 'pm_pane_';

export function clampWidth(w: number, lim: PaneLimits): number {
  const max = typeof lim.max === 'function' ? lim.max() : lim.max;
  return Math.round(Math.min(Math.max(w, lim.min), Math.max(lim.min, max)));
}

/** The stored number when it is greater than 0, else the initial width; clamped. */
export function initialWidth(stored: string | null, lim: PaneLimits): number {
  const n = stored === null || stored.trim() === '' ? NaN : Number(stored);
  return clampWidth(Number.isFinite(n) && n > 0 ? n : lim.initial, lim);
}

export const SIDEBAR_LIMITS: PaneLimits = { initial: 256, min: 200, max: 420 };

export function benchLimits(windowWidth: () => number, sidebarWidth: () => number): PaneLimits {
  return { initial: 560, min: 340, max: () => Math.max(340, windowWidth() - sidebarWidth() - 380) };
}

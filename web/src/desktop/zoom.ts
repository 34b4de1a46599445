// Page zoom steps, stored under "pm_zoom".
export const ZOOM_KEY = 'pm_zoom';
export const ZOOM_STEPS = [0.67, 0.75, 0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2] as const;

/** One step up (+1) or down (-1) from a factor, clamped at both ends. */
export function zoomStep(factor: number, dir: 1 | -1): number {
  let i = ZOOM_STEPS.findIndex((s) => s >= factor - 0.001);
  if (i < 0) i = ZOOM_STEPS.indexOf(1);
  const j = Math.min(ZOOM_STEPS.length - 1, Math.max(0, i + dir));
  return ZOOM_STEPS[j];
}

export function storedZoom(storage: Pick<Storage, 'getItem'> = localStorage): number {
  const v = Number(storage.getItem(ZOOM_KEY));
  return storage.getItem(ZOOM_KEY) !== null && Number.isFinite(v) && v > 0 ? v : 1;
}

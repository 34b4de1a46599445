// Diff preferences shared by every diff view of the page, kept under the
// local-storage key "pm.diff".
import { useSyncExternalStore } from 'react';

export interface DiffPrefs {
  layout: 'auto' | 'split' | 'unified';
  wrap: boolean;
}

export const DIFF_PREFS_KEY = 'pm.diff';
const DEFAULTS: DiffPrefs = { layout: 'auto', wrap: false };

let current: DiffPrefs | undefined;
const listeners = new Set<() => void>();

function storage(): Storage | undefined {
  try {
    return typeof localStorage === 'undefined' ? undefined : localStorage;
  } catch {
    return undefined;
  }
}

/** The stored values merged over the defaults; unreadable values are ignored. */
export function parseDiffPrefs(raw: string | null | undefined): DiffPrefs {
  const out = { ...DEFAULTS };
  if (!raw) return out;
  try {
    const v = JSON.parse(raw) as Record<string, unknown>;
    if (v && typeof v === 'object') {
      if (v.layout === 'auto' || v.layout === 'split' || v.layout === 'unified') out.layout = v.layout;
      if (typeof v.wrap === 'boolean') out.wrap = v.wrap;
    }
  } catch {
    // unreadable: the defaults
  }
  return out;
}

export function diffPrefs(): DiffPrefs {
  if (!current) {
    let raw: string | null = null;
    try {
      raw = storage()?.getItem(DIFF_PREFS_KEY) ?? null;
    } catch {
      raw = null;
    }
    current = parseDiffPrefs(raw);
  }
  return current;
}

/** Merges a change, stores it (failures ignored) and tells every view. */
export function setDiffPrefs(patch: Partial<DiffPrefs>): void {
  current = { ...diffPrefs(), ...patch };
  try {
    storage()?.setItem(DIFF_PREFS_KEY, JSON.stringify(current));
  } catch {
    // storage full or denied: the preference still holds for this page
  }
  for (const l of [...listeners]) l();
}

function subscribe(l: () => void) {
  listeners.add(l);
  return () => listeners.delete(l);
}

export function useDiffPrefs(): DiffPrefs {
  return useSyncExternalStore(subscribe, diffPrefs, diffPrefs);
}

/** The next layout of the switch: auto -> split -> unified -> auto. */
export function nextLayout(l: DiffPrefs['layout']): DiffPrefs['layout'] {
  return l === 'auto' ? 'split' : l === 'split' ? 'unified' : 'auto';
}

/** Split when the width left for the diffs is at least 720 px (for "auto"). */
export function chooseLayout(pref: DiffPrefs['layout'], diffWidth: number): 'split' | 'unified' {
  if (pref !== 'auto') return pref;
  return diffWidth >= 720 ? 'split' : 'unified';
}

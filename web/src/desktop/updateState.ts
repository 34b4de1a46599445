// The page-wide update state: checks and installs through the shell's
// update commands, with the automatic check timers.

import type { Translate } from '../locales/i18n';

export interface UpdateInfo {
  version: string;
  current?: string;
  notes?: string | null;
  date?: string | null;
  [key: string]: unknown;
}

export type UpdateState =
  | { phase: 'idle' }
  | { phase: 'checking'; manual: boolean }
  | { phase: 'available'; info: UpdateInfo }
  | { phase: 'downloading'; info: UpdateInfo; progress: number | null }
  | { phase: 'installing'; info: UpdateInfo }
  | { phase: 'latest' }
  | { phase: 'error'; message: string; info?: UpdateInfo };

export interface UpdateBridge {
  check(): Promise<UpdateInfo | null>;
  install(): Promise<void>;
  /** Payload of `update-progress`: [bytes received, announced total or null]. */
  onProgress(handler: (p: [number, number | null]) => void): () => void;
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  setInterval(fn: () => void, ms: number): unknown;
}

export const FIRST_CHECK_MS = 5000;
export const CHECK_EVERY_MS = 14_400_000;
export const LATEST_MS = 3000;

const busy = (s: UpdateState) => s.phase === 'checking' || s.phase === 'downloading' || s.phase === 'installing';
const errText = (e: unknown) => (e instanceof Error ? e.message : typeof e === 'string' ? e : String(e));

export class UpdateController {
  private state: UpdateState = { phase: 'idle' };
  private listeners = new Set<() => void>();
  private started = false;
  private asking = false;
  private guard: (() => Promise<boolean>) | null = null;

  constructor(
    private bridge: UpdateBridge | null,
    private timers: Timers = globalThis,
  ) {}

  get = () => this.state;
  subscribe = (fn: () => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };
  private set(s: UpdateState) {
    this.state = s;
    for (const l of this.listeners) l();
  }

  async check(manual: boolean): Promise<void> {
    if (!this.bridge || busy(this.state)) return;
    const before = this.state;
    this.set({ phase: 'checking', manual });
    const back = () => this.set(before.phase === 'available' ? before : { phase: 'idle' });
    let info: UpdateInfo | null;
    try {
      info = await this.bridge.check();
    } catch (e) {
      if (manual) this.set({ phase: 'error', message: errText(e) });
      else back();
      return;
    }
    if (info) {
      this.set({ phase: 'available', info });
    } else if (manual) {
      this.set({ phase: 'latest' });
      this.timers.setTimeout(() => {
        if (this.state.phase === 'latest') this.set({ phase: 'idle' });
      }, LATEST_MS);
    } else {
      back();
    }
  }

  /**
   * Asked before an install starts; false leaves the update available. The
   * install ends the program and the server, and with them every open
   * conversation. Returns a function that removes this guard.
   */
  setGuard(guard: () => Promise<boolean>): () => void {
    this.guard = guard;
    return () => {
      if (this.guard === guard) this.guard = null;
    };
  }

  async install(): Promise<void> {
    if (!this.bridge || this.asking) return;
    const s = this.state;
    if (s.phase === 'error') return this.check(true);
    if (s.phase !== 'available') return;
    if (this.guard) {
      this.asking = true;
      let go = false;
      try {
        go = await this.guard();
      } catch {
        go = false;
      } finally {
        this.asking = false;
      }
      if (!go || this.state !== s) return;
    }
    const info = s.info;
    this.set({ phase: 'downloading', info, progress: null });
    const off = this.bridge.onProgress((p) => {
      const [count, total] = Array.isArray(p) ? p : [0, null];
      const ratio = total ? Math.min(1, count / total) : null;
      if (ratio === 1) this.set({ phase: 'installing', info });
      else if (this.state.phase === 'downloading') this.set({ phase: 'downloading', info, progress: ratio });
    });
    try {
      await this.bridge.install();
    } catch (e) {
      this.set({ phase: 'error', message: errText(e), info });
    } finally {
      off();
    }
  }

  /** Once per page: a check after 5 s, then every 4 hours. */
  startTimers(): void {
    if (!this.bridge || this.started) return;
    this.started = true;
    this.timers.setTimeout(() => {
      void this.check(false);
      this.timers.setInterval(() => void this.check(false), CHECK_EVERY_MS);
    }, FIRST_CHECK_MS);
  }
}

export function updateText(s: UpdateState, t: Translate): string {
  switch (s.phase) {
    case 'available':
      return t('desktop.update.available');
    case 'downloading':
      return s.progress === null ? t('desktop.update.downloading') : t('desktop.update.progress', { percent: Math.round(s.progress * 100) });
    case 'installing':
      return t('desktop.update.installing');
    case 'checking':
      return t('desktop.update.checking');
    case 'latest':
      return t('desktop.update.latest');
    case 'error':
      return t('desktop.update.failed');
    default:
      return '';
  }
}

/**
 * The tooltip of the update entry: the notes of an offered update, or what
 * failed, in the reader's language (the shell's own failure text is English
 * and stays in the state's message).
 */
export function updateTip(s: UpdateState, t: Translate): string | undefined {
  if (s.phase === 'error') return t(s.info ? 'desktop.update.installFailedTip' : 'desktop.update.checkFailedTip');
  return ('info' in s ? s.info?.notes : undefined) || undefined;
}

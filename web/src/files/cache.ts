// A small request cache for the files tab: one entry per key (a list of
// parts), shared by every view of the page, with the previous data kept
// while an entry reloads. Requests never repeat on window focus.
import { createContext, useCallback, useContext, useEffect, useRef, useSyncExternalStore } from "react";

export type Key = readonly (string | number)[];

interface Entry {
  key: Key;
  data?: unknown;
  error?: unknown;
  loading: boolean;
  fetcher: () => Promise<unknown>;
  run: number;
}

export interface Snapshot<T> {
  data?: T;
  error?: unknown;
  loading: boolean;
}

const EMPTY: Snapshot<never> = { loading: false };

export class RequestCache {
  private entries = new Map<string, Entry>();
  private snaps = new Map<string, Snapshot<unknown>>();
  private listeners = new Set<() => void>();

  static id(key: Key): string {
    return JSON.stringify(key);
  }

  subscribe = (fn: () => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  private changed(id: string) {
    const e = this.entries.get(id);
    if (e) this.snaps.set(id, { data: e.data, error: e.error, loading: e.loading });
    for (const fn of [...this.listeners]) fn();
  }

  snapshot<T>(key: Key | null): Snapshot<T> {
    if (!key) return EMPTY;
    return (this.snaps.get(RequestCache.id(key)) as Snapshot<T> | undefined) ?? EMPTY;
  }

  /** Starts the request unless the entry exists (or `force`). */
  load(key: Key, fetcher: () => Promise<unknown>, force = false): void {
    const id = RequestCache.id(key);
    let e = this.entries.get(id);
    if (e && !force) {
      e.fetcher = fetcher;
      return;
    }
    if (!e) {
      e = { key, loading: false, fetcher, run: 0 };
      this.entries.set(id, e);
    }
    e.fetcher = fetcher;
    this.start(id, e);
  }

  private start(id: string, e: Entry) {
    const run = ++e.run;
    e.loading = true;
    this.changed(id);
    e.fetcher().then(
      (data) => {
        if (e.run !== run) return;
        e.data = data;
        e.error = undefined;
        e.loading = false;
        this.changed(id);
      },
      (error) => {
        if (e.run !== run) return;
        e.error = error;
        e.loading = false;
        this.changed(id);
      },
    );
  }

  /** Reloads every entry whose key matches; the old data stays meanwhile. */
  reloadWhere(match: (key: Key) => boolean): void {
    for (const [id, e] of this.entries) if (match(e.key)) this.start(id, e);
  }

  /** Sets an entry's data without asking the server. */
  set(key: Key, data: unknown): void {
    const id = RequestCache.id(key);
    const e = this.entries.get(id);
    if (e) {
      e.run++;
      e.data = data;
      e.error = undefined;
      e.loading = false;
    } else this.entries.set(id, { key, data, loading: false, fetcher: () => Promise.resolve(data), run: 0 });
    this.changed(id);
  }
}

export const pageCache = new RequestCache();
export const CacheContext = createContext<RequestCache>(pageCache);

/**
 * The entry of `key`, loaded on first use (null key: nothing). With
 * `keep`, the last data seen under an earlier key stays shown until the
 * new key has data.
 */
export function useRequest<T>(key: Key | null, fetcher: () => Promise<T>, opts: { keep?: boolean } = {}) {
  const cache = useContext(CacheContext);
  const id = key ? RequestCache.id(key) : "";
  const fetchRef = useRef(fetcher);
  fetchRef.current = fetcher;
  const snap = useSyncExternalStore(cache.subscribe, () => cache.snapshot<T>(key));
  useEffect(() => {
    if (key) cache.load(key, () => fetchRef.current());
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [cache, id]);
  const last = useRef<T | undefined>(undefined);
  if (snap.data !== undefined) last.current = snap.data;
  const reload = useCallback(() => {
    if (key) cache.load(key, () => fetchRef.current(), true);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [cache, id]);
  const data = snap.data ?? (opts.keep ? last.current : undefined);
  const pending = key !== null && snap.data === undefined && snap.error === undefined;
  return { data, error: snap.error, loading: snap.loading || pending, reload };
}

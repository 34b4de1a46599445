// Requests for data that is not streamed (git diffs, artifact files,
// attachments), through SWR: one request per key shared by every view, the
// latest key's answer wins, and a bounded cache. Nothing is asked again on
// window focus, reconnection or a failure; a view reloads by itself.
import { useCallback, type ReactNode } from 'react';
import useSWR, { SWRConfig, type Cache, type SWRConfiguration, type State } from 'swr';

/** How many answers the page keeps; the least recently used goes first. */
export const REQUEST_CACHE_LIMIT = 256;

/** The options every request of the page uses. */
export const REQUEST_OPTIONS = {
  revalidateOnFocus: false,
  revalidateOnReconnect: false,
  revalidateIfStale: false,
  shouldRetryOnError: false,
  // Requests of one key share while on their way, never afterwards.
  dedupingInterval: 0,
} satisfies SWRConfiguration;

/** A map of at most `limit` entries that drops the least recently used one. */
export class BoundedCache<V = unknown> implements Cache<V> {
  private readonly map = new Map<string, State<V>>();
  private readonly holders = new Map<string, number>();
  constructor(private readonly limit = REQUEST_CACHE_LIMIT) {}

  /** Marks the key as shown by a mounted view until the returned release. */
  hold(key: string): () => void {
    this.holders.set(key, (this.holders.get(key) ?? 0) + 1);
    return () => {
      const n = (this.holders.get(key) ?? 1) - 1;
      if (n > 0) this.holders.set(key, n);
      else this.holders.delete(key);
    };
  }

  /** Whether a mounted view shows the key. */
  held(key: string): boolean {
    return this.holders.has(key);
  }

  keys(): IterableIterator<string> {
    return this.map.keys();
  }

  get(key: string): State<V> | undefined {
    const v = this.map.get(key);
    if (v !== undefined) {
      this.map.delete(key);
      this.map.set(key, v);
    }
    return v;
  }

  set(key: string, value: State<V>): void {
    this.map.delete(key);
    this.map.set(key, value);
    while (this.map.size > this.limit) this.map.delete(this.map.keys().next().value!);
  }

  delete(key: string): void {
    this.map.delete(key);
  }

  get size(): number {
    return this.map.size;
  }
}

/** The page's request cache, one per mount of the app. */
export function RequestProvider({ children, limit = REQUEST_CACHE_LIMIT }: { children: ReactNode; limit?: number }) {
  return <SWRConfig value={{ ...REQUEST_OPTIONS, provider: () => new BoundedCache(limit) }}>{children}</SWRConfig>;
}

/** A settled answer: kept as data, so a failure is not asked again by itself. */
export type Settled<T> = { data: T; error?: undefined } | { data?: undefined; error: unknown };

export async function settle<T>(run: () => Promise<T>): Promise<Settled<T>> {
  try {
    return { data: await run() };
  } catch (error) {
    return { error: error ?? new Error('internal') };
  }
}

const SHOWN_OPTIONS = { ...REQUEST_OPTIONS, revalidateIfStale: true } satisfies SWRConfiguration;

/**
 * Data that can change behind the page (memory files the agent writes, the
 * account): asked again each time a view shows it (mounted, or given a new
 * key), the last answer staying shown meanwhile. `reload`, after a change of
 * the view's own, forgets the answer and asks again, so nothing outdated is
 * shown or acted on while the new one is on its way. Only the answer of the
 * latest request for the current key is shown; a failure is kept like an
 * answer (`error`) until the next request.
 */
export function useShownRequest<T>(key: readonly unknown[] | null, fetcher: () => Promise<T>) {
  const { data: settled, mutate } = useSWR<Settled<T>>(key, () => settle(fetcher), SHOWN_OPTIONS);
  const reload = useCallback(() => void mutate(undefined), [mutate]);
  /** Sets the shown data without asking the server (a change the server has been sent). */
  const update = useCallback((next: (data: T | undefined) => T) => void mutate((cur) => ({ data: next(cur?.data) }), { revalidate: false }), [mutate]);
  return { data: settled?.data, error: settled?.error, settled: settled !== undefined, reload, update };
}

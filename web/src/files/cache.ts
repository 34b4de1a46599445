// The files tab's requests (folder listings, files) in the page's request
// cache: one entry per key (a list of parts), shared by every view of the
// page, with the previous data kept while an entry reloads. A failure is
// kept like an answer until the entry is reloaded.
import { useCallback, useEffect, useRef } from 'react';
import useSWR, { unstable_serialize, useSWRConfig } from 'swr';
import { BoundedCache, REQUEST_OPTIONS, settle, type Settled } from '../lib/requests';

export type Key = readonly (string | number)[];

/**
 * The entry of `key`, loaded on first use (null key: nothing). With
 * `keep`, the last data seen under an earlier key stays shown until the
 * new key has data.
 */
export function useRequest<T>(key: Key | null, fetcher: () => Promise<T>, opts: { keep?: boolean } = {}) {
  const { cache } = useSWRConfig();
  const id = key ? unstable_serialize(key) : '';
  useEffect(() => (id && cache instanceof BoundedCache ? cache.hold(id) : undefined), [cache, id]);
  const { data: settled, isValidating, mutate } = useSWR<Settled<T>>(key, () => settle(fetcher), REQUEST_OPTIONS);
  const last = useRef<T | undefined>(undefined);
  if (settled?.data !== undefined) last.current = settled.data;
  const reload = useCallback(() => void mutate(), [mutate]);
  const data = settled?.data ?? (opts.keep ? last.current : undefined);
  const pending = key !== null && settled === undefined;
  return { data, error: settled?.error, loading: isValidating || pending, reload };
}

/** The cache's operations on entries by key. */
export function useRequestCache() {
  const { cache, mutate } = useSWRConfig();
  return {
    /** Reloads every entry whose key matches; the old data stays meanwhile. An entry no view shows is dropped, to load on its next use. */
    reloadWhere(match: (key: Key) => boolean): void {
      for (const id of [...cache.keys()]) {
        const k = (cache.get(id) as { _k?: unknown } | undefined)?._k;
        if (!Array.isArray(k) || !match(k as Key)) continue;
        if (cache instanceof BoundedCache && !cache.held(id)) cache.delete(id);
        else void mutate(k);
      }
    },
    /** Sets an entry's data without asking the server. */
    set(key: Key, data: unknown): void {
      void mutate(key, { data } satisfies Settled<unknown>, { revalidate: false });
    },
  };
}

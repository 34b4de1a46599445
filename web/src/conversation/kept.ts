// What the reader set in a thread's turns (a fold opened, a tool row
// expanded, an output box scrolled), kept by the thread rather than by the
// components, so that a turn unmounted while far out of view comes back as
// it was left. Outside a thread (no provider) it is plain component state.
import { createContext, useCallback, useContext, useState } from 'react';

export type Kept = Map<string, unknown>;

export const KeptContext = createContext<Kept | null>(null);

export function useKeptMap(): Kept | null {
  return useContext(KeptContext);
}

type Update<T> = T | ((prev: T) => T);

/**
 * State under key in the thread's kept map (when key is given and there is
 * one); the second setter changes it without keeping the change.
 */
export function useKept<T>(key: string | false | undefined, initial: T): [T, (v: Update<T>) => void, (v: Update<T>) => void] {
  const kept = useContext(KeptContext);
  const [value, setValue] = useState<T>(() => (kept && key && kept.has(key) ? (kept.get(key) as T) : initial));
  const set = useCallback(
    (v: Update<T>) =>
      setValue((prev) => {
        const next = typeof v === 'function' ? (v as (p: T) => T)(prev) : v;
        if (kept && key) kept.set(key, next);
        return next;
      }),
    [kept, key],
  );
  return [value, set, setValue];
}

// Callbacks of one identity for a component's life.
import { useLayoutEffect, useMemo, useRef } from 'react';

type Call = (...args: unknown[]) => unknown;

/**
 * The callbacks given, each behind a wrapper that keeps its identity while
 * the component lives and calls the latest one given. A memoised child
 * handed them re-renders when its data changes, not on every render of its
 * parent (the workspace renders again on each change of the store, many
 * times a second while an answer streams). A callback left out stays out,
 * so a child can still tell whether it was given one.
 */
export function useStableCallbacks<T extends { [K in keyof T]: ((...args: never[]) => unknown) | undefined }>(callbacks: T): T {
  const given = (Object.keys(callbacks) as Array<keyof T & string>).filter((k) => callbacks[k] !== undefined).join(' ');
  const latest = useRef(callbacks);
  useLayoutEffect(() => {
    latest.current = callbacks;
  });
  return useMemo(() => {
    const out: Record<string, Call> = {};
    for (const k of given.split(' ').filter(Boolean)) out[k] = (...args) => (latest.current[k as keyof T] as Call | undefined)?.(...args);
    return out as unknown as T;
  }, [given]);
}

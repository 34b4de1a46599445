// The git diff request of the changes tab, cached per thread, source and
// files version; the previous data stays shown while a new one loads.
import { useCallback, useEffect, useRef, useState } from "react";
import type { GitDiffQuery } from "../client-core/transport";
import { sourceKey, type ChangeSource, type GitDiffRecord } from "./sources";

export type GitDiffFn = (id: string, q: GitDiffQuery) => Promise<GitDiffRecord>;

const cache = new Map<string, GitDiffRecord>();

export function gitCacheKey(threadId: string, source: ChangeSource, fsVersion: number): string {
  return ["git", threadId, sourceKey(source), String(fsVersion)].join("\u0000");
}

function query(s: ChangeSource): GitDiffQuery {
  const q: GitDiffQuery = { mode: s.mode };
  if (s.ref !== undefined) q.ref = s.ref;
  if (s.to) q.to = s.to;
  return q;
}

export interface GitDiffState {
  data?: GitDiffRecord;
  error?: unknown;
  loading: boolean;
  reload: () => Promise<void>;
}

export function useGitDiff(gitDiff: GitDiffFn | undefined, threadId: string | undefined, source: ChangeSource, fsVersion: number): GitDiffState {
  const key = gitDiff && threadId ? gitCacheKey(threadId, source, fsVersion) : undefined;
  const [state, setState] = useState<{ data?: GitDiffRecord; error?: unknown; loading: boolean }>(() => ({
    data: key ? cache.get(key) : undefined,
    loading: false,
  }));
  const seq = useRef(0);
  const args = useRef({ gitDiff, threadId, source, key });
  args.current = { gitDiff, threadId, source, key };

  const run = useCallback(async (force: boolean) => {
    const { gitDiff: fn, threadId: id, source: src, key: k } = args.current;
    if (!fn || !id || !k) return;
    const mine = ++seq.current;
    const hit = cache.get(k);
    if (hit && !force) {
      setState({ data: hit, loading: false });
      return;
    }
    setState((s) => ({ data: s.data, error: undefined, loading: true }));
    try {
      const data = await fn(id, query(src));
      cache.set(k, data);
      if (mine === seq.current) setState({ data, loading: false });
    } catch (error) {
      // With earlier data the earlier data stays.
      if (mine === seq.current) setState((s) => ({ data: s.data, error, loading: false }));
    }
  }, []);

  useEffect(() => {
    void run(false);
  }, [key, run]);

  const reload = useCallback(() => run(true), [run]);
  return { ...state, reload };
}

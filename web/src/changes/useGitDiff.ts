// The git diff request of the changes tab, cached per thread, source and
// files version; the previous data stays shown while a new one loads.
import { useCallback } from 'react';
import useSWR from 'swr';
import type { GitDiffQuery } from '../client-core/transport';
import { REQUEST_OPTIONS } from '../lib/requests';
import { sourceKey, type ChangeSource } from './sources';
import type { GitDiffRecord } from '../client-core/records';

export type GitDiffFn = (id: string, q: GitDiffQuery) => Promise<GitDiffRecord>;

export function gitCacheKey(threadId: string, source: ChangeSource, fsVersion: number): string {
  return ['git', threadId, sourceKey(source), String(fsVersion)].join('\u0000');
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

const OPTIONS = { ...REQUEST_OPTIONS, keepPreviousData: true };

export function useGitDiff(gitDiff: GitDiffFn | undefined, threadId: string | undefined, source: ChangeSource, fsVersion: number): GitDiffState {
  const key = gitDiff && threadId ? gitCacheKey(threadId, source, fsVersion) : null;
  const { data, error, isValidating, mutate } = useSWR<GitDiffRecord>(key, () => gitDiff!(threadId!, query(source)), OPTIONS);
  const reload = useCallback(async () => {
    await mutate();
  }, [mutate]);
  return { data, error, loading: isValidating, reload };
}

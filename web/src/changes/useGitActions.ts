// The git review actions of the changes tab (stage or unstage a file,
// commit), one at a time, each followed by a reload of the diff, with the
// outcome as a status line.
import { useState } from 'react';
import { useT } from '../locales/I18nContext';
import { errorCode } from '../client-core/clientError';
import type { Transport } from '../client-core/transport';

/** The part of the transport the git review actions use. */
export type GitActionsTransport = Pick<Transport, 'gitStage' | 'gitCommit'>;

export interface GitActions {
  busy: boolean;
  status?: string;
  /** Asks for a message and commits every change (`all`) or the staged ones. */
  commit: (all: boolean) => void;
  /** Stages the file, or unstages it with `unstage`. */
  stage: (path: string, unstage: boolean) => void;
}

export function useGitActions(transport: GitActionsTransport, threadId: string | undefined, reload: () => Promise<void>): GitActions {
  const t = useT();
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState<string | undefined>();
  const act = async (run: () => Promise<string | undefined>) => {
    if (busy) return;
    setBusy(true);
    setStatus(undefined);
    try {
      const msg = await run();
      await reload();
      if (msg) setStatus(msg);
    } catch (e) {
      await reload();
      setStatus(errorCode(e) === 'nothing_to_commit' ? t('agent.diff.nothingToCommit') : t('agent.diff.actionFailed'));
    } finally {
      setBusy(false);
    }
  };
  const commit = (all: boolean) => {
    const message = window.prompt(t('agent.diff.commitPrompt'))?.trim();
    if (!message || !threadId || !transport.gitCommit) return;
    void act(async () => {
      const res = await transport.gitCommit!(threadId, message, all);
      return t('agent.diff.committedAs', { sha: (res?.sha ?? '').slice(0, 7) });
    });
  };
  const stage = (path: string, unstage: boolean) =>
    void act(async () => {
      await transport.gitStage!(threadId!, [path], unstage);
      return undefined;
    });
  return { busy, status, commit, stage };
}

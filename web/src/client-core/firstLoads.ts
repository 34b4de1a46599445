import type { Project, Thread, ThreadDetail } from './records';
import type { Transport } from './transport';

/**
 * The workspace's first answers, asked for while the page still loads its
 * code; `ThreadStore.start` uses them instead of asking again. A failure
 * stays in its promise until the store takes it.
 */
export interface FirstLoads {
  threadId?: string;
  threads: Promise<Thread[]>;
  projects: Promise<Project[]>;
  thread?: Promise<ThreadDetail>;
  agents?: Promise<Thread[]>;
}

/** Asks for the first loads now: threads, projects and, for a thread id, its view and sub-agents. */
export function askFirstLoads(transport: Transport, threadId?: string): FirstLoads {
  const early = <T>(ask: () => Promise<T>): Promise<T> => {
    const p = (async () => ask())();
    p.catch(() => {}); // taken (and reported) by the store; never an unhandled rejection meanwhile
    return p;
  };
  return {
    threadId,
    threads: early(() => transport.listThreads()),
    projects: early(() => transport.listProjects()),
    thread: threadId ? early(() => transport.readThread(threadId)) : undefined,
    agents: threadId ? early(() => transport.listAgents(threadId)) : undefined,
  };
}

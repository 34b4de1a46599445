// Unsaved edits of the files tab, per thread and file. They outlive the
// editor: switching the panel's tab, closing the panel or switching threads
// only hides the editor, and the edit is there again when it comes back.
// Only the user drops an edit (Discard, or a question answered yes).
import { createContext, useContext, useSyncExternalStore } from 'react';
import type { EditorText } from '../editor/CodeEditor';

export interface Draft {
  /** The edited text as the editor reported it. */
  edit: EditorText;
  /** The file's text the edit started from. */
  base: string;
  /**
   * The hash of the file's bytes the edit started from: a save writes only
   * while the file on disk is still that version.
   */
  baseHash: string;
  /** The line break the file uses. */
  lineBreak: string;
}

const keyOf = (threadId: string, path: string) => `${threadId}\n${path}`;

export class Drafts {
  private readonly map = new Map<string, Draft>();
  private readonly subs = new Set<() => void>();
  private asking = false;

  get(threadId: string, path: string): Draft | undefined {
    return this.map.get(keyOf(threadId, path));
  }

  /** Keeps an edit; an edit equal to its base is no edit. */
  set(threadId: string, path: string, draft: Draft): void {
    const k = keyOf(threadId, path);
    const had = this.map.has(k);
    if (draft.edit.same) this.map.delete(k);
    else this.map.set(k, draft);
    if (had !== this.map.has(k)) this.changed();
  }

  drop(threadId: string, path: string): void {
    if (this.map.delete(keyOf(threadId, path))) this.changed();
  }

  /** Paths of a thread with unsaved edits. */
  pathsOf(threadId: string): string[] {
    const prefix = `${threadId}\n`;
    return [...this.map.keys()].filter((k) => k.startsWith(prefix)).map((k) => k.slice(prefix.length));
  }

  dropThread(threadId: string): void {
    const paths = this.pathsOf(threadId);
    for (const p of paths) this.map.delete(keyOf(threadId, p));
    if (paths.length) this.changed();
  }

  get size(): number {
    return this.map.size;
  }

  subscribe = (fn: () => void): (() => void) => {
    this.subs.add(fn);
    return () => this.subs.delete(fn);
  };

  private changed() {
    // While any edit is unsaved, leaving or reloading the page asks first.
    const want = this.map.size > 0;
    if (want !== this.asking && typeof window !== 'undefined') {
      if (want) window.addEventListener('beforeunload', askBeforeUnload);
      else window.removeEventListener('beforeunload', askBeforeUnload);
      this.asking = want;
    }
    for (const fn of this.subs) fn();
  }
}

function askBeforeUnload(e: BeforeUnloadEvent) {
  e.preventDefault();
  e.returnValue = '';
}

/** The page's unsaved edits (one workspace per page). */
export const pageDrafts = new Drafts();
export const DraftsContext = createContext<Drafts>(pageDrafts);

export function useDrafts(): Drafts {
  return useContext(DraftsContext);
}

/** Whether a thread has unsaved edits; re-renders when that changes. */
export function useHasDrafts(threadId: string | undefined): boolean {
  const drafts = useDrafts();
  return useSyncExternalStore(drafts.subscribe, () => !!threadId && drafts.pathsOf(threadId).length > 0);
}

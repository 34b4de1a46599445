// What the tree's rows share with the tree: its state and the edits a row
// starts, and the row's look.
import type { EntryType } from './treeRows';

export type Confirm = (message: string) => Promise<boolean>;
export type Edit = { create: string; type: EntryType } | { rename: string; type: EntryType } | null;

export interface TreeCtx {
  threadId: string;
  editable: boolean;
  open: Set<string>;
  selected: string;
  dirty: boolean;
  changed: Set<string>;
  edit: Edit;
  toggle: (dir: string) => void;
  select: (path: string) => Promise<void>;
  startCreate: (dir: string, type: EntryType) => void;
  startRename: (path: string, type: EntryType) => void;
  remove: (path: string, type: EntryType) => Promise<void>;
  submitCreate: (dir: string, name: string, type: EntryType) => Promise<void>;
  submitRename: (path: string, name: string, type: EntryType) => Promise<void>;
  cancelEdit: () => void;
}

export const ROW = 'group flex h-7 w-full items-center gap-1.5 rounded-md pr-1 text-left text-ui outline-none hover:bg-[var(--pm-hover)] focus-visible:bg-[var(--pm-hover)]';

export const dirIndent = (depth: number) => 8 + 12 * depth;
export const fileIndent = (depth: number) => 28 + 12 * depth;

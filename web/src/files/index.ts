// What other features use of the files tab.
export { LazyFilesTab } from './LazyFilesTab';
export { Drafts, DraftsContext, useDrafts } from './drafts';

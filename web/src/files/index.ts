// What other features use of the files tab.
export { LazyFilesTab } from './lazy';
export { Drafts, DraftsContext, useDrafts } from './drafts';

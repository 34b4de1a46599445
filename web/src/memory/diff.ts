// The line diff of two texts and the compact diff block the history shows.
export { CompactDiff } from '../changes/CompactDiff';
export { lineDiff } from '../changes/lineDiff';

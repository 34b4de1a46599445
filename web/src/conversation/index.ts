// What other features use of the conversation view.
export { ThreadSkeleton, ThreadView, useStickToBottom } from './ThreadView';
export { TurnFlow } from './TurnFlow';
export { UsageFooter } from './UsageFooter';

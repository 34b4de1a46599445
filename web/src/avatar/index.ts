// What other features use of the agent's avatar.
export { ActivityAnimation } from './ActivityAnimation';
export { AgentAvatar } from './AgentAvatar';
export { activityCaption, type ActivityCaption } from './activity';
export { displayName } from './avatar';

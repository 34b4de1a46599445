// What other features use of the desktop's page side.
export { confirmBox, isDesktop, pickFolder, updateBridge, win } from './bridge';
export { AgentStopped } from './AgentStopped';
export { SignInScreen } from './SignInScreen';
export { TitleBar } from './TitleBar';
export { UpdateFooterEntry } from './UpdateEntry';
export { UpdateController } from './updateState';

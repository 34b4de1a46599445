// What the app uses of the workspace.
export { Workspace } from './Workspace';

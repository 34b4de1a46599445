// What other features use of the settings: the account menu, and the settings screen loaded when first shown.
import { lazy } from 'react';
export { AccountMenu } from './AccountMenu';
export const SettingsScreen = lazy(() => import('./SettingsScreen').then((m) => ({ default: m.SettingsScreen })));

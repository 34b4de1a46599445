// What other features use of the workspace panel: its tabs, its data, the
// cloud probe, and the panel itself, loaded when first shown.
import { lazy } from 'react';
export { useBenchTabs, type BenchTabs, type TabKind, type TabParams } from './benchTabs';
export { derivePanelData, type PanelData } from './panelData';
export { probeCloud } from './target';
export const BenchPanel = lazy(() => import('./BenchPanel').then((m) => ({ default: m.BenchPanel })));

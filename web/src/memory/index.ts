// What other features use of the memory manager: the manager, loaded when first shown.
import { lazy } from 'react';
export const MemoryManager = lazy(() => import('./MemoryManager').then((m) => ({ default: m.MemoryManager })));

// The shared interface primitives, under the names the workspace uses.
export { Collapsible, Menu, useClock, useMediaQuery as useMedia, usePresence, viewTransition, WIDE_QUERY, type MenuEntry } from '../design-system';
import { useMediaQuery, WIDE_QUERY } from '../design-system';
export const useWide = () => useMediaQuery(WIDE_QUERY);

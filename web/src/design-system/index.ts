export { usePresence, useMediaQuery, useClock, viewTransition, prefersReducedMotion, WIDE_QUERY } from './motion';
export { useWide } from './useWide';
export { SidePane, type SidePaneProps } from './SidePane';
export { usePopover, popoverMaxHeight, transformOrigin } from './popover';
export { Menu, type MenuEntry, type MenuItemEntry, type MenuProps, type SubmenuEntry } from './Menu';
export { Collapsible } from './Collapsible';
export { TooltipLayer, tipText, tipTarget, tipPosition } from './tooltipLayer';
export { TooltipLayerRoot } from './TooltipLayerRoot';

import { useEffect } from 'react';
import { TooltipLayer } from './tooltipLayer';

/** Mounted once by the application root; renders nothing of its own. */
export function TooltipLayerRoot() {
  useEffect(() => {
    const layer = TooltipLayer.mount();
    return () => layer?.unmount();
  }, []);
  return null;
}

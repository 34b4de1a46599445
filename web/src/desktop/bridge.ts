// The page's use of the desktop bridge's platform services. Outside the
// desktop every call is a no-op; window, zoom and clipboard failures are
// ignored.
import { desktopBridge } from '../client-core';
import type { UpdateBridge, UpdateInfo } from './updateState';

const bridge = () => desktopBridge();
export const isDesktop = () => !!bridge();

async function call(command: string, args?: Record<string, unknown>): Promise<unknown> {
  const b = bridge();
  if (!b) return undefined;
  return b.invoke(command, args);
}
const quiet = (p: Promise<unknown>) => p.catch(() => undefined);

export const win = {
  show: () => quiet(call('desktop:show')),
  minimize: () => quiet(call('desktop:minimize')),
  toggleMaximize: () => quiet(call('desktop:toggle_maximize')),
  close: () => quiet(call('desktop:close')),
  /** Ends the program and starts it again (its server with it). */
  restart: () => quiet(call('desktop:restart')),
  startDrag: () => quiet(call('desktop:start_drag')),
  isMaximized: async () => !!(await quiet(call('desktop:is_maximized'))),
  setZoom: (factor: number) => quiet(call('desktop:set_zoom', { factor })),
  version: async () => {
    const v = await quiet(call('desktop:version'));
    return typeof v === 'string' ? v : null;
  },
  /** The shell could not open an outside address (nothing on the system opens it). */
  onOpenFailed(handler: () => void): () => void {
    const b = bridge();
    if (!b) return () => {};
    const off = b.listen('open-url-failed', () => handler());
    return () => {
      if (typeof off === 'function') off();
      else if (off && typeof (off as Promise<() => void>).then === 'function') void (off as Promise<() => void>).then((f) => f());
    };
  },
  onResized(handler: (maximized: boolean) => void): () => void {
    const b = bridge();
    if (!b) return () => {};
    const off = b.listen('window-resized', (p) => handler(!!(p as { maximized?: boolean })?.maximized));
    return () => {
      if (typeof off === 'function') off();
      else if (off && typeof (off as Promise<() => void>).then === 'function') void (off as Promise<() => void>).then((f) => f());
    };
  },
};

export async function pickFolder(): Promise<string | null> {
  const v = await call('desktop:pick_folder');
  return typeof v === 'string' && v ? v : null;
}

export async function confirmBox(message: string): Promise<boolean> {
  if (!bridge()) return window.confirm(message);
  try {
    return !!(await call('desktop:confirm', { message }));
  } catch {
    return false;
  }
}

/** Opens a link in the system browser (desktop) or a new tab; http, https, mailto and tel only. */
export function openUrl(url: string): void {
  let u: URL;
  try {
    u = new URL(url);
  } catch {
    return;
  }
  if (!['http:', 'https:', 'mailto:', 'tel:'].includes(u.protocol)) return;
  if (bridge()) void quiet(call('desktop:open_url', { url: u.href }));
  else window.open(u.href, '_blank', 'noopener,noreferrer');
}

export function updateBridge(): UpdateBridge | null {
  const b = bridge();
  if (!b) return null;
  return {
    check: async () => ((await b.invoke('update_check')) as UpdateInfo | null) ?? null,
    install: async () => {
      await b.invoke('update_install');
    },
    onProgress(handler) {
      const off = b.listen('update-progress', (p) => handler(p as [number, number | null]));
      return () => {
        if (typeof off === 'function') off();
        else if (off && typeof (off as Promise<() => void>).then === 'function') void (off as Promise<() => void>).then((f) => f());
      };
    },
  };
}

/** The product website; the page opens it and its /download, /terms and /privacy pages. */
export const WEBSITE = (import.meta.env.VITE_PELMORA_WEBSITE as string | undefined) ?? 'https://pelmora.example';

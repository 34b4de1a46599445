import type { LineChannel } from './rpcTransport';

/**
 * The global object the desktop shell injects into its own page (see
 * desktop/BRIDGE.md): commands by name, events by name.
 */
export interface DesktopBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): (() => void) | Promise<() => void> | void;
}

declare global {
  interface Window {
    pelmoraDesktop?: DesktopBridge;
  }
}

/** The shell's bridge when the page runs inside the desktop program. */
export function desktopBridge(): DesktopBridge | undefined {
  return typeof window !== 'undefined' ? window.pelmoraDesktop : undefined;
}

const NOT_RUNNING = 'agent is not running';

/**
 * The server's line channel over the bridge: lines go out through the
 * command `agent_send` and come back as `agent` events. The shell's
 * `agent-ended` event, and a send refused with "agent is not running", both
 * mean the server is gone.
 */
export function desktopChannel(bridge: DesktopBridge): LineChannel {
  const closed: (() => void)[] = [];
  const gone = () => {
    for (const h of closed) h();
  };
  return {
    send(line) {
      return bridge.invoke('agent_send', { line }).catch((e: unknown) => {
        if (String(e instanceof Error ? e.message : e).includes(NOT_RUNNING)) gone();
        throw e;
      });
    },
    listen(handler) {
      // Registered once for the page's lifetime: the remover is never needed.
      void bridge.listen('agent', (payload) => {
        if (typeof payload === 'string') handler(payload);
      });
    },
    onClosed(handler) {
      if (closed.length === 0) void bridge.listen('agent-ended', gone);
      closed.push(handler);
    },
  };
}

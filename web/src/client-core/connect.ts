import { desktopBridge, desktopChannel } from './desktopBridge';
import { HttpTransport } from './httpTransport';
import { RpcTransport } from './rpcTransport';
import type { Transport } from './transport';

/** The server address the page uses in a plain browser. */
export const BROWSER_BASE_URL = 'http://127.0.0.1:8787';

/**
 * The transport of this page, decided once at start: the line protocol over
 * the desktop bridge when the shell offers one, else the HTTP API.
 */
export function connect(): Transport {
  const bridge = desktopBridge();
  if (bridge) return new RpcTransport(desktopChannel(bridge));
  return new HttpTransport({ baseUrl: BROWSER_BASE_URL });
}

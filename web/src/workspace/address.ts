// The open thread in the page address (`?t=<id>`), so a reload opens it again.
import { useEffect, useRef } from 'react';
import type { ThreadStore } from '../client-core';

export function readAddress(): string | undefined {
  return new URLSearchParams(window.location.search).get('t') || undefined;
}

function writeAddress(id: string | undefined) {
  const url = new URL(window.location.href);
  if (id) url.searchParams.set('t', id);
  else url.searchParams.delete('t');
  window.history.replaceState(window.history.state, '', url);
}

/** Starts the client on the thread of the address, then keeps the address on `active`. */
export function useThreadAddress(client: ThreadStore, active: string | undefined): void {
  useEffect(() => {
    void client.start(readAddress());
  }, [client]);

  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    writeAddress(active);
  }, [active]);
}

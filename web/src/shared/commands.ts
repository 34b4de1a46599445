// The window-wide command bus: a "pm:command" event whose detail names the command.
import { useEffect, useRef } from 'react';
export type Command = 'new' | 'openFolder' | 'toggleSidebar' | 'toggleBench' | 'settings';
export const COMMAND_EVENT = 'pm:command';

export function dispatchCommand(cmd: Command): void {
  window.dispatchEvent(new CustomEvent(COMMAND_EVENT, { detail: cmd }));
}

/** The OK/Cancel question: the native box in the desktop, the page's own in a browser. */
export type Confirm = (message: string) => Promise<boolean>;
export const browserConfirm: Confirm = async (message) => window.confirm(message);

/** Calls the latest `handler` for every command on the bus while mounted. */
export function useCommands(handler: (c: Command) => void): void {
  const ref = useRef(handler);
  ref.current = handler;
  useEffect(() => {
    const on = (e: Event) => ref.current((e as CustomEvent<Command>).detail);
    window.addEventListener(COMMAND_EVENT, on);
    return () => window.removeEventListener(COMMAND_EVENT, on);
  }, []);
}

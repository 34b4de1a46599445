// Contexts every feature reads, provided by the application root and the
// workspace: the transport, the preferences controller, named slots and the
// workspace's actions. (The translation function has its own context in
// locales.)
import { createContext, useContext, type ReactNode } from 'react';
import type { Prefs } from '../appearance/prefs';
import type { Theme } from '../appearance/themes';
import type { Item } from '../client-core/records';
import { NO_SERVER, type Transport } from '../client-core/transport';

export interface PrefsController {
  themes: readonly Theme[];
  prefs: Prefs;
  setPrefs(p: Prefs): void;
  preview(p?: Prefs): void;
  lang: string;
  languages: string[];
  setLang(l: string): void;
}
export const PrefsContext = createContext<PrefsController | null>(null);
export const usePrefs = () => useContext(PrefsContext);

// The page's transport; without a provider, one with no server.
export const TransportContext = createContext<Transport>(NO_SERVER);
export const useTransport = () => useContext(TransportContext);

export interface Slots {
  sidebarFooter?: ReactNode;
}
export const SlotsContext = createContext<Slots>({});

export interface WorkspaceActions {
  threadId?: string;
  openAgent(agentId: string): void;
  openPreview(): void;
  openChanges(path: string, turnId: string): void;
  openArtifact(item: Item): void;
  openFile(path: string): void;
}
const noop = () => {};
export const WorkspaceActionsContext = createContext<WorkspaceActions>({
  openAgent: noop,
  openPreview: noop,
  openChanges: noop,
  openArtifact: noop,
  openFile: noop,
});
export const useWorkspaceActions = () => useContext(WorkspaceActionsContext);

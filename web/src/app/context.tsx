// Contexts the workspace hands to its components: the translation
// function, the transport, the preferences controller and named slots.
import { createContext, useContext, type ReactNode } from 'react';
import type { Prefs } from '../appearance/prefs';
import type { Theme } from '../appearance/themes';

export type { Translate as T } from '../locales/i18n';
export { I18nContext, useT } from '../locales/I18nContext';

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

// The transport, for the members components call directly (upload,
// loadAttachment, memory, account). Loosely typed: members are optional.
export interface TransportLike {
  // Methods, not function properties: the transports are class instances,
  // so a member must be called on its object (the lint refuses a bare call).
  upload?(file: File): Promise<{ id: string }>;
  loadAttachment?(url: string): Promise<Blob>;
  getMe?(): Promise<unknown>;
  updateMe?(patch: Record<string, unknown>): Promise<unknown>;
  signOut?(): Promise<unknown>;
  memory?: unknown;
  call?(method: string, params?: Record<string, unknown>): Promise<unknown>;
  openFolder?(path: string): Promise<unknown>;
}
export const TransportContext = createContext<TransportLike>({});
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
  openArtifact(item: unknown): void;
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

// What the workspace shows: the active thread (or a draft in a project), the
// message being sent, the settings screen and the sidebar.
import { useCallback, useState } from 'react';
import { viewTransition } from '../design-system';
import { readAddress } from './address';
import type { ThreadStore } from '../client-core';

export interface Pending {
  text: string;
  turns: number;
}

const narrow = () => !window.matchMedia('(min-width: 768px)').matches;

export function useNavigation(client: ThreadStore) {
  const [active, setActive] = useState<string | undefined>(readAddress);
  const [draftProject, setDraftProject] = useState<string | undefined>();
  const [pending, setPending] = useState<Pending | undefined>();
  const [sceneKey, setSceneKey] = useState(0);
  const [sidebarOpen, setSidebarOpen] = useState(() => window.matchMedia?.('(min-width: 768px)').matches ?? true);
  const [settings, setSettings] = useState(false);

  const select = useCallback(
    (id: string) => {
      if (id === active && !settings) return;
      viewTransition(() => {
        setActive(id);
        setSceneKey((k) => k + 1);
        setPending(undefined);
        setSettings(false);
        if (narrow()) setSidebarOpen(false);
      });
      void client.openThread(id);
      void client.loadAgents(id);
    },
    [active, settings, client],
  );

  const newChat = useCallback((projectId?: string) => {
    viewTransition(() => {
      setActive(undefined);
      setDraftProject(projectId);
      setSceneKey((k) => k + 1);
      setPending(undefined);
      setSettings(false);
    });
  }, []);

  const showSettings = useCallback(() => {
    setSettings(true);
    if (narrow()) setSidebarOpen(false);
  }, []);

  return {
    active,
    setActive,
    draftProject,
    setDraftProject,
    pending,
    setPending,
    sceneKey,
    sidebarOpen,
    setSidebarOpen,
    settings,
    setSettings,
    select,
    newChat,
    showSettings,
  };
}

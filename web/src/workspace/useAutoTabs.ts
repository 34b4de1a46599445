// Tabs the workspace opens by itself, per thread, from the last value seen:
// the agents tab when the first agent starts, the preview when its address
// changes, an announced artifact when its path changes; and the panel's
// default tab whenever the panel has none.
import { useEffect, useRef } from 'react';
import type { BenchTabs, TabKind, TabParams, PanelData } from '../panel';
import type { Thread, ThreadView } from '../client-core';

export interface AutoTabs {
  defaultTab: [TabKind, TabParams];
  previewUrl?: string;
  /** A thread this page has just created: its first agent opens the agents tab. */
  created: (threadId: string) => void;
}

/** Sets the thread's last seen value; gives whether one was seen before, and which. */
function swap<V>(seen: Map<string, V>, threadId: string, value: V): { had: boolean; was: V | undefined } {
  const had = seen.has(threadId);
  const was = seen.get(threadId);
  seen.set(threadId, value);
  return { had, was };
}

export function useAutoTabs(bench: BenchTabs, opts: { active?: string; scope: string; scene: string; view?: ThreadView; agents?: Thread[]; data: PanelData }): AutoTabs {
  const { active, view, agents, data, scope, scene } = opts;
  const previewUrl = typeof data.preview?.url === 'string' ? data.preview.url : undefined;
  const announcedPath = typeof data.announced?.path === 'string' ? data.announced.path : undefined;
  const defaultTab: [TabKind, TabParams] = previewUrl ? ['preview', { url: previewUrl }] : data.announced ? ['artifact', { artifact: data.announced }] : ['new', {}];

  const seenAgents = useRef(new Map<string, number>());
  const seenPreview = useRef(new Map<string, string | undefined>());
  const seenArtifact = useRef(new Map<string, string | undefined>());
  const benchRef = useRef(bench);
  benchRef.current = bench;
  useEffect(() => {
    if (!active || !agents) return;
    const was = seenAgents.current.get(active);
    seenAgents.current.set(active, agents.length);
    if (was === 0 && agents.length > 0) benchRef.current.openTab('agents');
  }, [active, agents]);
  useEffect(() => {
    if (!active || !view) return;
    const { had, was } = swap(seenPreview.current, active, previewUrl);
    if (had && previewUrl && previewUrl !== was) benchRef.current.openTab('preview', { url: previewUrl });
  }, [active, view, previewUrl]);
  useEffect(() => {
    if (!active || !view) return;
    const { had, was } = swap(seenArtifact.current, active, announcedPath);
    if (had && announcedPath && announcedPath !== was && window.matchMedia('(min-width: 768px)').matches && data.announced) benchRef.current.openTab('artifact', { artifact: data.announced });
    // Only a new path opens the tab.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [active, view, announcedPath]);
  const defaultKey = `${defaultTab[0]}:${previewUrl ?? ''}:${announcedPath ?? ''}`;
  useEffect(() => {
    if (scene !== 'loading') benchRef.current.ensure(defaultTab[0], defaultTab[1]);
    // The default is identified by its key.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [scope, scene, defaultKey, bench.open]);

  return { defaultTab, previewUrl, created: (id) => seenAgents.current.set(id, 0) };
}

// Tabs of the workspace panel, kept per scope (a thread id, or "draft:" and
// the new chat's project id), with one open flag for all scopes and one id
// counter shared by all of them. Pure state functions plus a hook.
import { useCallback, useMemo, useState } from 'react';
import type { Item } from '../client-core/records';
import type { ChangesFocus } from '../changes/ChangesTab';
import type { ChangeSource } from '../changes/sources';

export const TAB_KINDS = ['preview', 'agents', 'files', 'changes', 'terminal', 'logs', 'artifacts', 'env'] as const;
export type CardKind = (typeof TAB_KINDS)[number];
export type TabKind = CardKind | 'new' | 'artifact';

export interface TabParams {
  url?: string;
  agentId?: string;
  path?: string;
  source?: ChangeSource;
  focus?: ChangesFocus;
  /** The artifact item the tab was opened for (its descriptor is derived from it). */
  artifact?: Item;
}

export interface Tab extends TabParams {
  id: string;
  kind: TabKind;
}

export interface ScopeTabs {
  tabs: Tab[];
  active?: string;
}

export interface BenchState {
  open: boolean;
  next: number;
  scopes: Record<string, ScopeTabs>;
}

export const initialBench = (): BenchState => ({ open: false, next: 1, scopes: {} });

const scopeOf = (s: BenchState, scope: string): ScopeTabs => s.scopes[scope] ?? { tabs: [] };
const withScope = (s: BenchState, scope: string, st: ScopeTabs, extra: Partial<BenchState> = {}): BenchState => ({
  ...s,
  ...extra,
  scopes: { ...s.scopes, [scope]: st },
});

/** The active tab: the scope's `active`, else the first tab. */
export function activeTab(st: ScopeTabs): Tab | undefined {
  return st.tabs.find((t) => t.id === st.active) ?? st.tabs[0];
}

function makeTab(s: BenchState, kind: TabKind, params: TabParams): [Tab, number] {
  return [{ ...params, id: `tab-${s.next}`, kind }, s.next + 1];
}

export function openTab(s: BenchState, scope: string, kind: TabKind, params: TabParams = {}): BenchState {
  const st = scopeOf(s, scope);
  const found = st.tabs.find((t) => t.kind === kind);
  if (found) {
    const tabs = st.tabs.map((t) => (t === found ? { ...t, ...params } : t));
    return withScope(s, scope, { tabs, active: found.id }, { open: true });
  }
  const [tab, next] = makeTab(s, kind, params);
  const cur = activeTab(st);
  const tabs = s.open && cur?.kind === 'new' ? st.tabs.map((t) => (t === cur ? tab : t)) : [...st.tabs, tab];
  return withScope(s, scope, { tabs, active: tab.id }, { open: true, next });
}

export function newTab(s: BenchState, scope: string): BenchState {
  const st = scopeOf(s, scope);
  const found = st.tabs.find((t) => t.kind === 'new');
  if (found) return withScope(s, scope, { ...st, active: found.id }, { open: true });
  const [tab, next] = makeTab(s, 'new', {});
  return withScope(s, scope, { tabs: [...st.tabs, tab], active: tab.id }, { open: true, next });
}

export function closeTab(s: BenchState, scope: string, id: string): BenchState {
  const st = scopeOf(s, scope);
  const at = st.tabs.findIndex((t) => t.id === id);
  if (at < 0) return s;
  const tabs = st.tabs.filter((t) => t.id !== id);
  if (tabs.length === 0) {
    const scopes = { ...s.scopes };
    delete scopes[scope];
    return { ...s, open: false, scopes };
  }
  const wasActive = activeTab(st)?.id === id;
  const active = wasActive ? (tabs[at] ?? tabs[tabs.length - 1]).id : st.active;
  return withScope(s, scope, { tabs, active });
}

export function activate(s: BenchState, scope: string, id: string): BenchState {
  const st = scopeOf(s, scope);
  if (!st.tabs.some((t) => t.id === id)) return s;
  return withScope(s, scope, { ...st, active: id });
}

export function updateTab(s: BenchState, scope: string, id: string, params: TabParams): BenchState {
  const st = scopeOf(s, scope);
  if (!st.tabs.some((t) => t.id === id)) return s;
  return withScope(s, scope, { ...st, tabs: st.tabs.map((t) => (t.id === id ? { ...t, ...params } : t)) });
}

export function hide(s: BenchState): BenchState {
  return s.open ? { ...s, open: false } : s;
}

export function toggle(s: BenchState, scope: string, kind: TabKind = 'new', params: TabParams = {}): BenchState {
  if (s.open) return { ...s, open: false };
  if (scopeOf(s, scope).tabs.length) return { ...s, open: true };
  return kind === 'new' ? newTab(s, scope) : openTab(s, scope, kind, params);
}

export function ensure(s: BenchState, scope: string, kind: TabKind, params: TabParams = {}): BenchState {
  if (!s.open || scopeOf(s, scope).tabs.length) return s;
  return kind === 'new' ? newTab(s, scope) : openTab(s, scope, kind, params);
}

export function adopt(s: BenchState, from: string, to: string): BenchState {
  const src = s.scopes[from];
  if (!src?.tabs.length || s.scopes[to]?.tabs.length) return s;
  const scopes = { ...s.scopes, [to]: src };
  delete scopes[from];
  return { ...s, scopes };
}

export interface BenchTabs {
  scope: string;
  open: boolean;
  tabs: Tab[];
  active?: string;
  openTab(kind: TabKind, params?: TabParams): void;
  newTab(): void;
  close(id: string): void;
  activate(id: string): void;
  update(id: string, params: TabParams): void;
  hide(): void;
  toggle(kind?: TabKind, params?: TabParams): void;
  ensure(kind: TabKind, params?: TabParams): void;
  adopt(from: string, to: string): void;
}

/** The panel's tab state for the whole workspace, seen through one scope. */
export function useBenchTabs(scope: string): BenchTabs {
  const [state, setState] = useState(initialBench);
  const ops = useCallback((f: (s: BenchState) => BenchState) => setState(f), []);
  const st = scopeOf(state, scope);
  return useMemo(
    () => ({
      scope,
      open: state.open,
      tabs: st.tabs,
      active: st.active,
      openTab: (kind, params) => ops((s) => openTab(s, scope, kind, params)),
      newTab: () => ops((s) => newTab(s, scope)),
      close: (id) => ops((s) => closeTab(s, scope, id)),
      activate: (id) => ops((s) => activate(s, scope, id)),
      update: (id, params) => ops((s) => updateTab(s, scope, id, params)),
      hide: () => ops(hide),
      toggle: (kind, params) => ops((s) => toggle(s, scope, kind, params)),
      ensure: (kind, params) => ops((s) => ensure(s, scope, kind, params)),
      adopt: (from, to) => ops((s) => adopt(s, from, to)),
    }),
    [scope, state.open, st.tabs, st.active, ops],
  );
}

import { Bot, FileDiff, FolderTree, Globe, LayoutGrid, Plus, ScrollText, Server, Sparkles, SquareTerminal, type LucideIcon } from 'lucide-react';
import type { TabKind } from './benchTabs';

export const KIND_ICON: Record<TabKind, LucideIcon> = {
  preview: Globe,
  agents: Bot,
  files: FolderTree,
  changes: FileDiff,
  terminal: SquareTerminal,
  logs: ScrollText,
  artifacts: LayoutGrid,
  env: Server,
  new: Plus,
  artifact: Sparkles,
};

// A stand-in for the files tab, with the props the panel passes, until the
// real tab (../files/FilesTab.tsx) is in the tree.
import { useT } from '../app/context';
import type { PanelChange } from './panelData';

export interface FilesTabProps {
  threadId?: string;
  changes: PanelChange[];
  /** Cache key of file listings: grows when the agent's commands or edits finish. */
  version: number;
  path?: string;
  onSelect: (path: string) => void;
}

export function FilesTab(props: FilesTabProps) {
  const t = useT();
  return (
    <div className="flex h-full flex-col gap-1 overflow-auto p-4 text-[13px]" data-testid="files-tab">
      <p className="text-[var(--pm-muted-fg)]">{t('agent.bench.filesHint')}</p>
      {props.changes.map((c) => (
        <button key={c.path} type="button" className="truncate text-left font-mono text-[12px]" aria-current={c.path === props.path || undefined} onClick={() => props.onSelect(c.path)}>
          {c.path}
        </button>
      ))}
    </div>
  );
}

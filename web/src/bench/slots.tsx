// The files and changes tabs with the props the panel passes. The real tabs
// live in ../files/FilesTab.tsx and ../changes/ChangesTab.tsx; the files tab
// is a stand-in here until it is in the tree.
import { useT } from '../app/context';
import type { ThreadView } from '../client-core/records';
import { ChangesTab as RealChangesTab } from '../changes/ChangesTab';
import { sourceKey } from '../changes/sources';
import type { ChangesFocus } from './benchTabs';
import type { PanelChange } from './panelData';

export interface FilesTabProps {
  threadId?: string;
  changes: PanelChange[];
  /** Cache key of file listings: grows when the agent's commands or edits finish. */
  version: number;
  path?: string;
  onSelect: (path: string) => void;
}

export interface ChangesTabProps {
  threadId?: string;
  view?: ThreadView;
  changes: PanelChange[];
  source?: string;
  focus?: ChangesFocus;
  version: number;
  onSource: (source: string) => void;
  onOpenFile: (path: string) => void;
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

/** The changes tab with the panel's props; the source travels as its key text. */
export function ChangesTab(props: ChangesTabProps) {
  return (
    <RealChangesTab
      threadId={props.threadId}
      view={props.view}
      fsVersion={props.version}
      source={props.source}
      focus={props.focus}
      onSource={(s) => props.onSource(sourceKey(s))}
      onOpenFile={props.onOpenFile}
    />
  );
}

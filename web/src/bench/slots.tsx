// Stand-ins for the files and changes tabs, with the props the panel passes.
// The real tabs live in ../files/FilesTab.tsx and ../changes/ChangesTab.tsx;
// the panel imports them from here until they are in the tree.
import { useT } from '../app/context';
import type { ThreadView } from '../client-core/records';
import type { ChangeSource, ChangesFocus } from './benchTabs';
import { derivePanelData, type PanelChange } from './panelData';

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
  /** The panel's `fsVersion`. */
  fsVersion: number;
  source?: ChangeSource;
  focus?: ChangesFocus;
  onSource: (source: ChangeSource) => void;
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

export function ChangesTab(props: ChangesTabProps) {
  const t = useT();
  const changes = derivePanelData(props.view).changes;
  return (
    <div className="flex h-full flex-col gap-3 overflow-auto p-4" data-testid="changes-tab">
      {!changes.length && <p className="text-[13px] text-[var(--pm-muted-fg)]">{t('agent.noChanges')}</p>}
      {changes.map((c) => (
        <section key={c.path}>
          <button type="button" className="font-mono text-[12px]" onClick={() => props.onOpenFile(c.path)}>
            {c.path}
          </button>
          <pre className="pm-box mt-1 text-[12px] whitespace-pre-wrap">{c.change.diff}</pre>
        </section>
      ))}
    </div>
  );
}

// The changes tab's bar: the source menu, the totals, the last action's
// status, and the switches (git actions, refresh, wrap, collapse, layout, tree).
import { ChevronDown, ChevronsDownUp, ChevronsUpDown, Columns2, LayoutPanelLeft, ListTree, MoreHorizontal, RefreshCw, Rows2, WrapText } from 'lucide-react';
import { useT } from '../locales/I18nContext';
import { Menu, type MenuEntry } from '../design-system';
import { CountBadge } from './CountBadge';
import { nextLayout, setDiffPrefs, useDiffPrefs } from './diffPrefs';

export interface ChangesToolbarProps {
  label: string;
  sources: MenuEntry[];
  totals?: { add: number; del: number };
  status?: string;
  /** The git actions menu, where the folder is a repository. */
  more?: MenuEntry[];
  /** Refresh, where git is there. */
  onRefresh?: () => void;
  loading: boolean;
  allCollapsed: boolean;
  onToggleAll: () => void;
  treeShown: boolean;
  onToggleTree: () => void;
}

export function ChangesToolbar(props: ChangesToolbarProps) {
  const t = useT();
  const prefs = useDiffPrefs();
  const next = nextLayout(prefs.layout);
  const { allCollapsed } = props;
  return (
    <div className="flex h-12 shrink-0 items-center gap-2 border-b border-[var(--pm-border)] px-3">
      <Menu
        label={t('agent.diff.pick')}
        entries={props.sources}
        triggerClassName="pm-pill flex h-7 max-w-[16rem] items-center gap-1 rounded-full px-3 text-ui"
        trigger={
          <>
            <span className="truncate" data-testid="changes-source">
              {props.label}
            </span>
            <ChevronDown size={14} aria-hidden />
          </>
        }
      />
      {props.totals && <CountBadge add={props.totals.add} del={props.totals.del} />}
      {props.status && (
        <span className="min-w-0 truncate text-[12px] text-muted-foreground" role="status" data-testid="changes-status">
          {props.status}
        </span>
      )}
      <div className="ml-auto flex items-center gap-1">
        <div className="pm-pill flex items-center gap-0.5 rounded-full px-1 py-0.5">
          {props.more && <Menu label={t('agent.diff.more')} entries={props.more} placement="bottom-end" triggerClassName="pm-icon-btn h-6 w-6" trigger={<MoreHorizontal size={14} />} />}
          {props.onRefresh && (
            <button type="button" className="pm-icon-btn h-6 w-6" aria-label={t('agent.diff.refresh')} data-tip={t('agent.diff.refresh')} onClick={props.onRefresh}>
              <RefreshCw size={14} className={props.loading ? 'animate-spin' : undefined} />
            </button>
          )}
          <button
            type="button"
            className="pm-icon-btn h-6 w-6"
            aria-pressed={prefs.wrap}
            aria-label={prefs.wrap ? t('agent.diff.unwrap') : t('agent.diff.wrap')}
            data-tip={prefs.wrap ? t('agent.diff.unwrap') : t('agent.diff.wrap')}
            onClick={() => setDiffPrefs({ wrap: !prefs.wrap })}
          >
            <WrapText size={14} />
          </button>
          <button
            type="button"
            className="pm-icon-btn h-6 w-6"
            aria-label={allCollapsed ? t('agent.diff.expandAll') : t('agent.diff.collapseAll')}
            data-tip={allCollapsed ? t('agent.diff.expandAll') : t('agent.diff.collapseAll')}
            data-testid="collapse-all"
            onClick={props.onToggleAll}
          >
            {allCollapsed ? <ChevronsUpDown size={14} /> : <ChevronsDownUp size={14} />}
          </button>
          <button
            type="button"
            className="pm-icon-btn h-6 w-6"
            aria-label={t(`agent.diff.to.${next}`)}
            data-tip={t(`agent.diff.to.${next}`)}
            data-testid="layout-switch"
            onClick={() => setDiffPrefs({ layout: next })}
          >
            {next === 'split' ? <Columns2 size={14} /> : next === 'unified' ? <Rows2 size={14} /> : <LayoutPanelLeft size={14} />}
          </button>
        </div>
        <button type="button" className="pm-icon-btn h-7 w-7" aria-pressed={props.treeShown} aria-label={t('agent.diff.tree')} data-tip={t('agent.diff.tree')} onClick={props.onToggleTree}>
          <ListTree size={15} />
        </button>
      </div>
    </div>
  );
}

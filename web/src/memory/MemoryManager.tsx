// The memory section of the settings: the two memory switches, the choice
// of personal or project memory, that scope's files, and the editor of one
// file in place of the list while it is open.
import { useState } from 'react';
import { FileText } from 'lucide-react';
import { useT } from '../locales/I18nContext';
import type { MemoryApi, MemoryScope, MemorySettings } from '../client-core/transport';
import type { Confirm } from '../shared/commands';
import type { Project } from '../client-core';
import { useShownRequest } from '../lib/requests';
import { MemoryEditor } from './MemoryEditor';
import { authorKey, fileSummary, INDEX_FILE, scopeKey, shortTime, USER_SCOPE } from './model';
import type { MemoryFile } from '../client-core/records';
import { Switch } from './Switch';
import './memory.css';

type ErrorKind = 'load' | 'save';

/** The open file: an existing one by name, or a new one (its name, if any, given beforehand). */
interface OpenFile {
  name: string;
  fresh: boolean;
  /** The stored content of an existing file. */
  content?: string;
}

export function MemoryManager(props: { memory: MemoryApi; projects: readonly Project[]; confirm: Confirm }) {
  const t = useT();
  const { memory } = props;
  const [scope, setScope] = useState<MemoryScope>(USER_SCOPE);
  const [open, setOpen] = useState<OpenFile | undefined>();
  const [saveFailed, setSaveFailed] = useState(false);
  // The settings and the scope's files, asked each time the section shows
  // them; an answer for a scope left behind is never shown.
  const stored = useShownRequest(['memory', memory, 'settings'], async () => {
    const s = await memory.settings();
    return { inject: !!s.inject, auto: !!s.auto } satisfies MemorySettings;
  });
  const list = useShownRequest(['memory', memory, 'list', scopeKey(scope)], () => memory.list(scope));
  const settings = stored.data;
  const files = list.data;
  const error: ErrorKind | undefined = saveFailed ? 'save' : stored.error !== undefined || list.error !== undefined ? 'load' : undefined;

  const choose = (s: MemoryScope) => {
    setOpen(undefined);
    setScope(s);
  };

  const change = (next: MemorySettings) => {
    stored.update(() => next);
    memory.setSettings(next).then(
      () => setSaveFailed(false),
      () => setSaveFailed(true),
    );
  };

  const close = () => {
    setOpen(undefined);
    list.reload();
  };

  if (open)
    return (
      <MemoryEditor
        key={`${scopeKey(scope)}\n${open.fresh ? '' : open.name}`}
        memory={memory}
        scope={scope}
        name={open.name}
        fresh={open.fresh}
        content={open.fresh ? open.content : (files?.find((f) => f.path === open.name)?.content ?? open.content)}
        taken={(files ?? []).map((f) => f.path)}
        confirm={props.confirm}
        onClose={close}
        onRenamed={(name, content) => {
          setOpen({ name, fresh: false, content });
          list.reload();
        }}
      />
    );

  const projectId = scope.scope === 'project' ? scope.projectId : '';
  const inject = !!settings?.inject;
  return (
    <div className="flex flex-col gap-4" data-testid="memory-manager">
      <p className="text-ui text-muted-foreground">{t('memory.intro')}</p>

      <div className="pm-card flex flex-col gap-3">
        <SwitchRow label={t('memory.inject')} hint={t('memory.injectHint')}>
          <Switch label={t('memory.inject')} testId="memory-inject" checked={inject} disabled={!settings} onChange={(on) => settings && change({ ...settings, inject: on })} />
        </SwitchRow>
        <SwitchRow label={t('memory.auto')} hint={t('memory.autoHint')}>
          <Switch label={t('memory.auto')} testId="memory-auto" checked={inject && !!settings?.auto} disabled={!inject} onChange={(on) => settings && change({ ...settings, auto: on })} />
        </SwitchRow>
      </div>

      <div className="flex flex-col gap-1">
        <div className="flex items-center gap-2" role="tablist" aria-label={t('memory.scope')}>
          <button
            type="button"
            role="tab"
            aria-selected={scope.scope === 'user'}
            data-testid="memory-scope-user"
            className="pm-item-row h-8 rounded-md px-3 text-ui aria-selected:bg-[var(--pm-hover)] aria-selected:font-medium"
            onClick={() => scope.scope !== 'user' && choose(USER_SCOPE)}
          >
            {t('memory.user')}
          </button>
          {props.projects.length > 0 && (
            <select
              className="pm-input pm-select h-8 min-w-0 max-w-[240px] rounded-md pl-3 pr-7 text-ui"
              aria-label={t('memory.project')}
              data-testid="memory-scope-project"
              value={projectId}
              onChange={(e) => {
                const id = e.target.value;
                if (id === projectId) return;
                choose(id ? { scope: 'project', projectId: id } : USER_SCOPE);
              }}
            >
              <option value="">{t('memory.project')}</option>
              {props.projects.map((p) => (
                <option key={p.id} value={p.id}>
                  {p.name}
                </option>
              ))}
            </select>
          )}
          <button type="button" className="pm-btn ml-auto h-8 rounded-md px-3 text-ui" disabled={!files} data-testid="memory-new" onClick={() => setOpen({ name: '', fresh: true })}>
            {t('memory.newFile')}
          </button>
        </div>
        <p className="text-[12px] text-muted-foreground">{t(scope.scope === 'project' ? 'memory.projectHint' : 'memory.userHint')}</p>
      </div>

      <div className="pm-card p-0" data-testid="memory-files">
        {!files ? (
          <p className="p-3 text-ui text-muted-foreground">{t('common.loading')}</p>
        ) : files.length === 0 ? (
          <div className="flex flex-col items-start gap-1 p-3 text-ui">
            <span className="text-muted-foreground">{t('memory.empty')}</span>
            <button type="button" className="pm-link" data-testid="memory-create-index" onClick={() => setOpen({ name: INDEX_FILE, fresh: true })}>
              {t('memory.createIndex')}
            </button>
          </div>
        ) : (
          files.map((f) => <FileRow key={f.path} file={f} onOpen={() => setOpen({ name: f.path, fresh: false, content: f.content })} />)
        )}
      </div>

      {error && (
        <p className="text-ui text-[var(--pm-danger)]" role="alert" data-testid="memory-error">
          {t(`memory.error.${error}`)}
        </p>
      )}
    </div>
  );
}

function SwitchRow(props: { label: string; hint: string; children: React.ReactNode }) {
  return (
    <div className="flex items-center justify-between gap-4">
      <div>
        <div className="text-[14px]">{props.label}</div>
        <div className="text-[12px] text-muted-foreground">{props.hint}</div>
      </div>
      {props.children}
    </div>
  );
}

function FileRow({ file, onOpen }: { file: MemoryFile; onOpen: () => void }) {
  const t = useT();
  const summary = fileSummary(file.content ?? '');
  return (
    <button
      type="button"
      data-testid="memory-file"
      data-path={file.path}
      onClick={onOpen}
      className="pm-item-row flex w-full items-center gap-3 border-b border-[var(--pm-border)] px-3 py-2.5 text-left last:border-0"
    >
      <FileText size={15} className="shrink-0 text-muted-foreground" />
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-2">
          <code className="truncate text-ui">{file.path}</code>
          {file.path === INDEX_FILE && <span className="pm-badge shrink-0 text-[11px] text-muted-foreground">{t('memory.alwaysLoaded')}</span>}
        </div>
        {summary && (
          <div className="truncate text-[12px] text-muted-foreground" data-testid="memory-summary">
            {summary}
          </div>
        )}
      </div>
      <span className="shrink-0 text-[12px] text-muted-foreground">
        {t(authorKey(file.updated_by))} · {shortTime(file.updated_at)}
      </span>
    </button>
  );
}

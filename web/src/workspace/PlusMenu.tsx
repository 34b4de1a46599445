// The composer's plus menu: attach images, the mode and project submenus,
// memory, and the entries still to come.
import { Brain, Hammer, ImagePlus, MessageCircleQuestion, NotebookPen, Plus } from 'lucide-react';
import { Menu, type MenuEntry } from '../design-system';
import { useT } from '../locales/I18nContext';
import { MODES, type ComposerProps } from './composer';

export const modeIcon = { build: Hammer, plan: Brain, ask: MessageCircleQuestion } as const;

export function PlusMenu(props: ComposerProps & { upload: boolean; onUpload: () => void }) {
  const t = useT();
  const newChat = !!props.onProject && (props.projects?.length ?? 0) > 0;
  const entries: MenuEntry[] = [
    ...(props.upload ? [{ label: t('agent.composer.upload'), icon: <ImagePlus size={16} />, onSelect: props.onUpload }, { kind: 'separator' as const }] : []),
    {
      kind: 'submenu',
      label: t('agent.composer.mode'),
      icon: <Hammer size={16} />,
      entries: MODES.map((m) => {
        const Icon = modeIcon[m];
        return {
          label: t(`agent.composer.modes.${m}`),
          description: t(`agent.composer.modeHints.${m}`),
          icon: <Icon size={16} />,
          radio: true,
          checked: props.mode === m,
          onSelect: () => props.onMode(m),
        };
      }),
    },
    ...(newChat
      ? [
          {
            kind: 'submenu' as const,
            label: t('agent.composer.project'),
            icon: <NotebookPen size={16} />,
            entries: [
              ...(props.projects ?? []).map((p) => ({ label: p.name, radio: true, checked: props.project === p.id, onSelect: () => props.onProject?.(p.id) })),
              { kind: 'separator' as const },
              { label: t('agent.composer.noProject'), radio: true, checked: !props.project, onSelect: () => props.onProject?.(undefined) },
            ],
          },
        ]
      : []),
    { label: t('agent.composer.skills'), disabled: true, reason: t('agent.composer.soon'), onSelect: () => {} },
    { label: t('agent.composer.mcp'), disabled: true, reason: t('agent.composer.soon'), onSelect: () => {} },
    { label: t('agent.composer.memory'), icon: <NotebookPen size={16} />, onSelect: props.onMemory },
  ];
  return (
    <Menu
      label={t('agent.composer.plus')}
      entries={entries}
      placement="top-start"
      testId="plus-menu"
      trigger={<Plus size={18} />}
      triggerClassName="pm-icon-btn h-9 w-9 shrink-0 rounded-full"
      triggerTestId="plus"
    />
  );
}

import { useT } from '../locales/I18nContext';

export function Spinner(props: { className?: string }) {
  const t = useT();
  return (
    <span
      role="status"
      aria-label={t('common.loading')}
      className={`pm-spin inline-block size-3.5 shrink-0 rounded-full border-2 border-[var(--pm-border)] border-t-[var(--pm-fg)] ${props.className ?? ''}`}
    />
  );
}

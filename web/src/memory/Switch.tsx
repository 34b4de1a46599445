// An on/off switch: a button with the switch role.
export function Switch(props: { checked: boolean; disabled?: boolean; label: string; onChange(on: boolean): void; testId?: string }) {
  const { checked } = props;
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={props.label}
      disabled={props.disabled}
      data-testid={props.testId}
      onClick={() => props.onChange(!checked)}
      className="relative h-5 w-9 shrink-0 rounded-full transition-colors disabled:cursor-not-allowed disabled:opacity-50"
      style={{ background: checked ? 'var(--pm-accent)' : 'var(--pm-border)' }}
    >
      <span className="absolute left-0.5 top-0.5 h-4 w-4 rounded-full bg-white shadow transition-transform" style={{ transform: checked ? 'translateX(16px)' : 'translateX(0)' }} />
    </button>
  );
}

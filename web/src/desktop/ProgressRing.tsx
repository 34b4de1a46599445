import type { UpdateState } from './updateState';

export function ProgressRing({ state, size }: { state: UpdateState; size: number }) {
  const busy = state.phase === 'checking' || state.phase === 'downloading' || state.phase === 'installing';
  const r = size / 2 - 1.5;
  const c = 2 * Math.PI * r;
  const progress = state.phase === 'downloading' ? state.progress : null;
  const arrow = (
    <path
      d={`M${size / 2} ${size * 0.3}v${size * 0.36}m-${size * 0.14} -${size * 0.14}l${size * 0.14} ${size * 0.14}l${size * 0.14} -${size * 0.14}`}
      fill="none"
      strokeWidth={1.6}
      strokeLinecap="round"
      strokeLinejoin="round"
    />
  );
  if (!busy)
    return (
      <svg width={size} height={size} aria-hidden>
        <circle cx={size / 2} cy={size / 2} r={size / 2} fill="var(--pm-update)" />
        <g stroke="var(--pm-update-foreground)">{arrow}</g>
      </svg>
    );
  return (
    <svg width={size} height={size} aria-hidden className={progress === null ? 'pm-spin' : undefined}>
      <circle cx={size / 2} cy={size / 2} r={r} fill="none" stroke="var(--pm-update)" strokeOpacity={0.25} strokeWidth={2} />
      <circle
        cx={size / 2}
        cy={size / 2}
        r={r}
        fill="none"
        stroke="var(--pm-update)"
        strokeWidth={2}
        strokeDasharray={c}
        strokeDashoffset={c * (1 - (progress ?? 0.3))}
        transform={`rotate(-90 ${size / 2} ${size / 2})`}
        style={{ transition: 'stroke-dashoffset 200ms' }}
      />
      <g stroke="var(--pm-update)">{arrow}</g>
    </svg>
  );
}

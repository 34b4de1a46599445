import { useId, type ReactNode } from 'react';
import { avatarLook, PETAL_DISTANCE } from './avatar';

function petal(shape: number, fill: string, lo: string): ReactNode {
  const common = { fill, stroke: lo, strokeWidth: 0.7 };
  switch (shape) {
    case 0:
      return <circle r={3.6} {...common} />;
    case 1:
      return <ellipse rx={2.9} ry={5.2} {...common} />;
    case 2:
      return <path d="M0 -5.6 L3 0 L0 4.6 L-3 0Z" {...common} />;
    case 3:
      return <path d="M0 0 Q6 -4.5 0.5 -10.5 Q-1.5 -5 0 0Z" {...common} />;
    case 4:
      return <path d="M0 -10.5 C4.4 -6.4 4.2 -2.2 0 -2.2 C-4.2 -2.2 -4.4 -6.4 0 -10.5Z" {...common} />;
    case 5:
      return <rect x={-2.9} y={-2.9} width={5.8} height={5.8} rx={1.6} transform="rotate(45)" {...common} />;
    case 6:
      return <ellipse cy={-5.6} rx={1.7} ry={5.2} {...common} />;
    default:
      return <circle r={3} fill="none" stroke={fill} strokeWidth={2} />;
  }
}

/** A sub-agent's flower, drawn from its name. */
export function AgentAvatar({ name, size = 24, running = false }: { name: string; size?: number; running?: boolean }) {
  const { tone, petals, shape, core } = avatarLook(name);
  const gradient = `pm-avatar-${useId().replace(/:/g, '')}`;
  const fill = `url(#${gradient})`;
  const d = PETAL_DISTANCE[shape];
  return (
    <svg
      className={['pm-avatar', running && 'pm-avatar-spin'].filter(Boolean).join(' ')}
      viewBox="-12 -12 24 24"
      width={size}
      height={size}
      aria-hidden="true"
      style={{ ['--pm-petal-turn' as string]: `${360 / petals}deg` }}
    >
      <defs>
        <linearGradient id={gradient} x1="0" y1="0" x2="0.4" y2="1">
          <stop offset="0" stopColor={tone.hi} />
          <stop offset="0.55" stopColor={tone.base} />
          <stop offset="1" stopColor={tone.lo} />
        </linearGradient>
      </defs>
      {running && <circle className="pm-avatar-halo" r={11.5} fill={tone.base} />}
      <g className="pm-avatar-turn">
        {Array.from({ length: petals }, (_, i) => (
          <g key={i} transform={`rotate(${(360 / petals) * i}) translate(0 ${-d})`}>
            <g className="pm-avatar-petal" style={{ animationDelay: `${i * 45}ms` }}>
              {petal(shape, fill, tone.lo)}
            </g>
          </g>
        ))}
      </g>
      {core === 'dot' && <circle r={2.3} fill={tone.hi} stroke={tone.lo} strokeWidth={0.7} />}
      {core === 'eye' && (
        <>
          <circle r={2.8} fill={tone.lo} />
          <circle r={1.2} fill={tone.hi} />
        </>
      )}
    </svg>
  );
}

// Placeholder sub-agent avatar until the shared one lands: a tinted dot.
export function agentDisplayName(name: string): string {
  const s = name.replace(/[-_]+/g, ' ').trim();
  return s ? s[0].toUpperCase() + s.slice(1) : s;
}

export function AgentAvatar({ name, size = 24, running = false }: { name: string; size?: number; running?: boolean }) {
  let h = 0x811c9dc5;
  const key = name.trim().toLowerCase() || 'agent';
  for (let i = 0; i < key.length; i++) h = Math.imul(h ^ key.charCodeAt(i), 16777619) >>> 0;
  return (
    <span
      className={`inline-block shrink-0 rounded-full ${running ? 'animate-pulse' : ''}`}
      style={{ width: size, height: size, background: `hsl(${h % 360} 70% 55%)` }}
      aria-hidden
    />
  );
}

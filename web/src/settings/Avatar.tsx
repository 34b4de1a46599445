export function UserAvatar({ name, url, size }: { name: string; url?: string; size: number }) {
  if (url) return <img src={url} alt="" className="shrink-0 rounded-full object-cover" style={{ width: size, height: size }} />;
  return (
    <span className="grid shrink-0 place-items-center rounded-full bg-[var(--pm-fg)] font-medium text-[var(--pm-bg)]" style={{ width: size, height: size, fontSize: size * 0.42 }} aria-hidden>
      {(name.trim()[0] ?? '?').toUpperCase()}
    </span>
  );
}

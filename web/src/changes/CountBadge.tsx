// Added and removed line counts: "+n", then "-m" when there are removals or
// nothing was added.
export function CountBadge({ add, del, className }: { add: number; del: number; className?: string }) {
  return (
    <span className={['pm-badge shrink-0 font-mono text-[11px] whitespace-nowrap', className].filter(Boolean).join(' ')} data-testid="count-badge">
      <span className="text-[var(--pm-added)]">+{add}</span>
      {(del > 0 || add === 0) && (
        <>
          {' '}
          <span className="text-[var(--pm-removed)]">-{del}</span>
        </>
      )}
    </span>
  );
}

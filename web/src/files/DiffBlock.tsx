// Stand-in for the changes tab's compact diff block until it lands: the
// unified diff's lines, coloured by kind, in a bordered card.
export function DiffBlock(props: { diff: string; path?: string }) {
  const lines = props.diff.split("\n");
  if (lines.length && lines[lines.length - 1] === "") lines.pop();
  return (
    <div className="overflow-hidden rounded-lg border border-[var(--pm-border)]" data-testid="compact-diff" data-path={props.path}>
      <pre className="overflow-x-auto py-1 font-mono text-[12px] leading-5">
        {lines.map((l, i) => {
          const head = l.startsWith("+++") || l.startsWith("---") || l.startsWith("\\");
          const cls = l.startsWith("@@")
            ? "text-[var(--pm-muted-fg)]"
            : head
              ? "text-[var(--pm-faint-fg)]"
              : l.startsWith("+")
                ? "bg-[color-mix(in_srgb,var(--pm-added)_10%,transparent)]"
                : l.startsWith("-")
                  ? "bg-[color-mix(in_srgb,var(--pm-removed)_10%,transparent)]"
                  : "";
          return (
            <div key={i} className={`min-h-5 px-3 ${cls}`}>
              {l}
            </div>
          );
        })}
      </pre>
    </div>
  );
}

/** Added and removed line counts of a unified diff (file headers not counted). */
export function diffCounts(diff: string): { add: number; del: number } {
  let add = 0;
  let del = 0;
  for (const l of diff.split("\n")) {
    if (l.startsWith("+") && !l.startsWith("+++")) add++;
    else if (l.startsWith("-") && !l.startsWith("---")) del++;
  }
  return { add, del };
}

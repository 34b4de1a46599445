// Temporary stand-ins for the shared code editor, the line diff of two
// texts and the compact diff block, used until those land in
// `editor/` and `changes/`; same call shapes, so swapping is an import change.
import { useEffect, useRef } from 'react';

/** The lines of a text after one final line break is removed; an empty text has none. */
function lines(text: string): string[] {
  if (text === '') return [];
  return (text.endsWith('\n') ? text.slice(0, -1) : text).split('\n');
}

/** Unified line diff of two texts with two lines of context; empty when they are equal. */
export function lineDiff(oldText: string, newText: string): string {
  if (oldText === newText) return '';
  const a = lines(oldText);
  const b = lines(newText);
  const n = a.length;
  const m = b.length;
  const w = m + 1;
  const L = new Uint32Array((n + 1) * w);
  for (let i = n - 1; i >= 0; i--)
    for (let j = m - 1; j >= 0; j--) L[i * w + j] = a[i] === b[j] ? L[(i + 1) * w + j + 1] + 1 : Math.max(L[(i + 1) * w + j], L[i * w + j + 1]);
  const ops: { op: string; text: string }[] = [];
  let i = 0;
  let j = 0;
  while (i < n && j < m) {
    if (a[i] === b[j]) {
      ops.push({ op: ' ', text: a[i] });
      i++;
      j++;
    } else if (L[(i + 1) * w + j] >= L[i * w + j + 1]) ops.push({ op: '-', text: a[i++] });
    else ops.push({ op: '+', text: b[j++] });
  }
  while (i < n) ops.push({ op: '-', text: a[i++] });
  while (j < m) ops.push({ op: '+', text: b[j++] });
  const marked = new Array<boolean>(ops.length).fill(false);
  ops.forEach((o, k) => {
    if (o.op === ' ') return;
    for (let x = Math.max(0, k - 2); x <= Math.min(ops.length - 1, k + 2); x++) marked[x] = true;
  });
  const out: string[] = [];
  let p = 1;
  let q = 1;
  for (let k = 0; k < ops.length; ) {
    if (!marked[k]) {
      p++;
      q++;
      k++;
      continue;
    }
    let end = k;
    while (end < ops.length && marked[end]) end++;
    const run = ops.slice(k, end);
    const r = run.filter((o) => o.op !== '+').length;
    const s = run.filter((o) => o.op !== '-').length;
    out.push(`@@ -${p},${r} +${q},${s} @@`, ...run.map((o) => o.op + o.text));
    p += r;
    q += s;
    k = end;
  }
  return out.join('\n');
}

/** A unified diff as a bordered block of numbered, coloured lines. */
export function CompactDiff({ diff }: { diff: string; path?: string }) {
  const rows: { kind: 'add' | 'del' | 'ctx'; text: string; old?: number; new?: number }[] = [];
  let o = 0;
  let n = 0;
  let inHunk = false;
  for (const line of diff.split('\n')) {
    const h = /^@@ -(\d+)(?:,\d+)? \+(\d+)(?:,\d+)? @@/.exec(line);
    if (h) {
      o = Number(h[1]);
      n = Number(h[2]);
      inHunk = true;
    } else if (!inHunk || line.startsWith('\\')) continue;
    else if (line.startsWith('+')) rows.push({ kind: 'add', text: line.slice(1), new: n++ });
    else if (line.startsWith('-')) rows.push({ kind: 'del', text: line.slice(1), old: o++ });
    else rows.push({ kind: 'ctx', text: line.slice(1), old: o++, new: n++ });
  }
  if (!rows.length) return null;
  const tint = { add: 'color-mix(in srgb, var(--pm-added) 10%, transparent)', del: 'color-mix(in srgb, var(--pm-removed) 10%, transparent)', ctx: 'transparent' };
  return (
    <div className="overflow-x-auto rounded-md border border-[var(--pm-border)] font-mono text-[12px] leading-5" data-testid="diff">
      <table className="w-full border-collapse">
        <tbody>
          {rows.map((r, k) => (
            <tr key={k} data-kind={r.kind} style={{ background: tint[r.kind] }}>
              <td className="w-10 select-none px-2 text-right text-[var(--pm-faint-fg)]">{r.old ?? ''}</td>
              <td className="w-10 select-none px-2 text-right text-[var(--pm-faint-fg)]">{r.new ?? ''}</td>
              <td className="whitespace-pre px-2">
                {r.kind === 'add' ? '+' : r.kind === 'del' ? '-' : ' '}
                {r.text}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

/** A plain text editor with the save key (Ctrl or Cmd+S). */
export function CodeEditor(props: { path: string; doc: string; onChange(text: string): void; onSave(): void }) {
  const ref = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    if (ref.current && ref.current.value !== props.doc) ref.current.value = props.doc;
  }, [props.doc]);
  return (
    <textarea
      ref={ref}
      defaultValue={props.doc}
      data-path={props.path}
      spellCheck={false}
      className="h-full w-full resize-none bg-transparent p-3 font-mono outline-none"
      style={{ fontSize: 12, lineHeight: '20px' }}
      onChange={(e) => props.onChange(e.target.value)}
      onKeyDown={(e) => {
        if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 's') {
          e.preventDefault();
          props.onSave();
        }
      }}
    />
  );
}

// The inline name field of the tree, for a new entry or a rename.
import { useEffect, useRef } from 'react';
import { cleanName } from './paths';

export function NameField(props: { initial: string; type: 'file' | 'dir'; indent: number; onSubmit(name: string): void; onCancel(): void }) {
  const input = useRef<HTMLInputElement>(null);
  const done = useRef(false);
  useEffect(() => input.current?.focus(), []);
  const finish = (name: string | null) => {
    if (done.current) return;
    done.current = true;
    if (name !== null && name !== '' && name !== props.initial) props.onSubmit(name);
    else props.onCancel();
  };
  return (
    <div className="flex h-7 items-center pr-2" style={{ paddingLeft: props.indent }}>
      <input
        ref={input}
        defaultValue={props.initial}
        aria-label={props.initial || props.type}
        data-testid="name-field"
        className="pm-input h-6 w-full min-w-0 rounded px-1.5 font-mono text-[12px]"
        onFocus={(e) => {
          const el = e.currentTarget;
          const dot = el.value.lastIndexOf('.');
          if (props.type === 'file' && dot > 0) el.setSelectionRange(0, dot);
          else el.select();
        }}
        onKeyDown={(e) => {
          // A field finished by key goes away: the focus goes back to the tree
          // instead of to the page's body, so Tab goes on from where it was.
          const tree = e.currentTarget.closest<HTMLElement>('[role=tree]');
          if (e.key === 'Enter' && !e.nativeEvent.isComposing) {
            e.preventDefault();
            finish(cleanName(e.currentTarget.value));
            tree?.focus();
          } else if (e.key === 'Escape') {
            e.preventDefault();
            e.stopPropagation();
            finish(null);
            tree?.focus();
          }
        }}
        onBlur={() => finish(null)}
      />
    </div>
  );
}

// A stand-in for `CodeEditor` in component tests that do not need
// CodeMirror: a text area with the same contract. It owns its text (an
// outside `doc` that differs replaces it), works on "\n" lines whatever
// the file uses, reports changes as an `EditorText` compared with the base
// and joined with the given line break, and saves on Ctrl+S.
import { useEffect, useRef, useState } from 'react';
import type { CodeEditorProps, EditorDoc, EditorText } from './CodeEditor';
import { withLineBreak } from './lineBreak';

interface FakeDoc extends EditorDoc {
  value: string;
}

const docOf = (d: string | EditorDoc): string => (typeof d === 'string' ? withLineBreak(d, '\n') : (d as FakeDoc).value);

export function FakeCodeEditor(p: CodeEditorProps & { testId?: string }) {
  const [value, setValue] = useState(() => docOf(p.doc));
  const shown = useRef(value);
  const outside = docOf(p.doc);
  useEffect(() => {
    if (outside !== shown.current) {
      shown.current = outside;
      setValue(outside);
    }
  }, [outside]);
  const base = withLineBreak(p.base ?? docOf(p.doc), '\n');
  const report = (v: string): EditorText => {
    const doc: FakeDoc = { value: v, length: v.length };
    const lines = v === '' ? 0 : v.split('\n').length - (v.endsWith('\n') ? 1 : 0);
    return { doc, same: v === base, lines, text: () => v.split('\n').join(p.lineBreak ?? '\n') };
  };
  // A new base is reported at once, as the real editor does.
  const firstBase = useRef(base);
  const latest = useRef({ report, value, onChange: p.onChange });
  latest.current = { report, value, onChange: p.onChange };
  useEffect(() => {
    if (base === firstBase.current) return;
    firstBase.current = base;
    const l = latest.current;
    l.onChange?.(l.report(l.value));
  }, [base]);
  return (
    <textarea
      data-testid={p.testId ?? 'code-editor'}
      data-path={p.path}
      value={value}
      readOnly={p.readOnly}
      onChange={(e) => {
        const v = withLineBreak(e.target.value, '\n');
        shown.current = v;
        setValue(v);
        p.onChange?.(report(v));
      }}
      onKeyDown={(e) => {
        if (e.key === 's' && (e.ctrlKey || e.metaKey)) {
          e.preventDefault();
          p.onSave?.();
        }
      }}
    />
  );
}

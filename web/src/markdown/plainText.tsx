// Text of an answer shown as it is (before it is parsed or rendered), in
// blocks of about PLAIN_PIECE characters: one text node or one run of
// megabytes takes the engine seconds to lay out, each time. A long answer's
// blocks are windowed (see BlockWindow): only those near the viewport are in
// the page, the others empty boxes of their height.
import { memo, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { BlockWindow, canWindow, estimateHeight, WINDOW_TEXT } from './blockWindow';

/** Characters of a plain block, about. */
export const PLAIN_PIECE = 16 * 1024;

/**
 * `text`, which starts at `offset` in the answer, in blocks that end after a
 * line break past each multiple of PLAIN_PIECE of the whole answer: as the
 * start moves on (parsing took the text before it) or the text grows, only
 * the first or the last block changes, and only it is laid out again.
 */
export function plainPieces(offset: number, text: string): { key: number; text: string }[] {
  const pieces: { key: number; text: string }[] = [];
  for (let at = 0; at < text.length;) {
    let end = Math.min(text.length, (Math.floor((offset + at) / PLAIN_PIECE) + 1) * PLAIN_PIECE - offset);
    const br = end < text.length ? text.indexOf('\n', end) : -1;
    if (br >= 0 && br < end + PLAIN_PIECE) end = br + 1;
    pieces.push({ key: offset + at, text: text.slice(at, end) });
    at = end;
  }
  return pieces;
}

/** A plain block of a windowed answer: an empty box of its height unless near the viewport (an eager one starts shown). */
export const WindowedPlain = memo(function WindowedPlain({ at, text, win, eager }: { at: number; text: string; win: BlockWindow; eager: boolean }) {
  const [near, setNear] = useState(eager);
  const ref = useRef<HTMLDivElement>(null);
  const current = useRef({ near, text });
  useLayoutEffect(() => {
    current.current = { near, text };
  });
  useEffect(
    () =>
      win.observe(ref.current!, {
        key: at,
        kind: 'text',
        rows: () => [current.current.text],
        state: () => (current.current.near ? 'plain' : 'hidden'),
        near: setNear,
      }),
    [win, at],
  );
  if (!near) return <div ref={ref} data-part="hidden" style={{ height: win.heightOf(ref.current, at, [text], 'text') }} />;
  return (
    <div ref={ref} data-part="plain" className="whitespace-pre-wrap">
      {text}
    </div>
  );
});

// Out of view, the engine skips laying a block out (it has the height it was
// last laid out at, or one estimated from its text).
export const PlainPiece = memo(function PlainPiece({ text }: { text: string }) {
  return (
    <div className="whitespace-pre-wrap" style={{ contentVisibility: 'auto', containIntrinsicSize: `auto ${estimateHeight([text], 0)}px` }}>
      {text}
    </div>
  );
});

/** Whether text this long is shown windowed. */
export const windowsPlain = (length: number) => length >= WINDOW_TEXT && canWindow();

/** The whole of a long answer as it is, windowed: its end starts shown (a reader who follows the answer is there). */
export const WindowedText = memo(function WindowedText({ text }: { text: string }) {
  const [win] = useState(() => new BlockWindow());
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    win.attach(ref.current!);
    return () => win.disconnect();
  }, [win]);
  const pieces = plainPieces(0, text);
  return (
    <div ref={ref} data-testid="plain-window">
      {pieces.map((p, i) => (
        <WindowedPlain key={p.key} at={p.key} text={p.text} win={win} eager={i === pieces.length - 1} />
      ))}
    </div>
  );
});

// The Markdown renderer loads with its own chunk; until it is there the
// text shows as it is.
//
// Rendering Markdown is the costly part of a conversation, so it is spent
// only where it is seen: finished text out of view stays plain until it
// comes near the viewport (a few upgrades per task, so opening a long
// thread never blocks the page), and streaming text is re-rendered no more
// often than its own rendering cost allows (at most a third of the time),
// so a fast stream cannot starve the page's frames.
import { lazy, memo, Suspense, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { nextTask } from '../lib/nextTask';
import { canDefer, watch } from './deferred';
import { PLAIN_PIECE, plainPieces, windowsPlain, WindowedText } from './plainText';

// The renderer's code takes tens of milliseconds to evaluate; in one go that
// would block the page, so its heaviest libraries are evaluated first, each
// in a task of its own, and the renderer (which shares them) last.
const stages = [() => import('rehype-raw'), () => import('marked'), () => import('remark-gfm'), () => import('tailwind-merge')];
const Body = lazy(async () => {
  for (const stage of stages) {
    await stage();
    await nextTask();
  }
  return import('./MarkdownBody');
});

/** Streaming text as last rendered, renewed after at least three times its rendering cost. */
function usePacedText(text: string, streaming: boolean): string {
  const [paced, setPaced] = useState(text);
  const latest = useRef(text);
  latest.current = text;
  const cost = useRef(0);
  const renderedAt = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const shown = streaming ? paced : text;
  const start = useRef(0);
  start.current = performance.now();
  useLayoutEffect(() => {
    const now = performance.now();
    cost.current = now - start.current;
    renderedAt.current = now;
  }, [shown]); // measured from this render's own start, once per text shown
  // eslint-disable-next-line react-hooks/exhaustive-deps -- runs after every render on purpose: each render may bring new text to pace
  useEffect(() => {
    if (!streaming) {
      if (paced !== text) setPaced(text);
      return;
    }
    if (paced === text || timer.current !== null) return;
    const wait = Math.max(0, renderedAt.current + 3 * cost.current - performance.now());
    timer.current = setTimeout(() => {
      timer.current = null;
      setPaced(latest.current);
    }, wait);
  });
  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );
  return shown;
}

/**
 * Plain text, in pieces of about PLAIN_PIECE characters cut after a line
 * break (one text node of megabytes takes the engine seconds to lay out,
 * each time); a long text windowed (laying out all of an answer of
 * megabytes, even in pieces, holds the page for seconds).
 */
const PlainText = memo(function PlainText({ text }: { text: string }) {
  if (text.length <= PLAIN_PIECE) return <>{text}</>;
  if (windowsPlain(text.length)) return <WindowedText text={text} />;
  return (
    <>
      {plainPieces(0, text).map((p) => (
        <PlainSpan key={p.key} text={p.text} />
      ))}
    </>
  );
});

const PlainSpan = memo(function PlainSpan({ text }: { text: string }) {
  return <span>{text}</span>;
});

export const Markdown = memo(function Markdown({ text, streaming = false }: { text: string; streaming?: boolean }) {
  const [near, setNear] = useState(() => streaming || !canDefer());
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (near || !ref.current) return;
    return watch(ref.current, () => setNear(true));
  }, [near]);
  const shown = usePacedText(text, streaming);
  const plain = (
    <div ref={near ? undefined : ref} className="pm-md whitespace-pre-wrap">
      <PlainText text={shown} />
    </div>
  );
  if (!near) return plain;
  return (
    <Suspense fallback={plain}>
      <Body text={shown} streaming={streaming} />
    </Suspense>
  );
});

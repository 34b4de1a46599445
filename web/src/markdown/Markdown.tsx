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

/** How far outside the viewport finished text is rendered ahead of the reader. */
const NEAR_MARGIN = '1200px 0px';
/** Upgrades to rendered Markdown per task (one is a few milliseconds on an idle machine). */
const UPGRADES_PER_TASK = 1;

// One observer for every deferred text; upgrades are queued and run a few at
// a time: first those near the viewport, then, while the page is idle, the
// others (newest first), so that scrolling back finds them rendered.
type Upgrade = () => void;
let observer: IntersectionObserver | null = null;
const waiting = new Map<Element, Upgrade>();
const queue: Upgrade[] = [];
let draining = false;
let idling = false;

const whenIdle: (fn: () => void) => void = typeof requestIdleCallback === 'function' ? (fn) => requestIdleCallback(fn, { timeout: 1000 }) : (fn) => setTimeout(fn, 50);

function drain() {
  draining = true;
  setTimeout(() => {
    for (let i = 0; i < UPGRADES_PER_TASK && queue.length; i++) queue.shift()!();
    if (queue.length) drain();
    else draining = false;
  }, 0);
}

function idle() {
  if (idling) return;
  idling = true;
  whenIdle(() => {
    idling = false;
    if (draining || queue.length) return idle();
    const next = waiting.entries().next();
    if (next.done) return;
    const [el, fn] = next.value;
    waiting.delete(el);
    observer?.unobserve(el);
    fn();
    if (waiting.size) idle();
  });
}

function watch(el: Element, upgrade: Upgrade): () => void {
  observer ??= new IntersectionObserver(
    (entries) => {
      for (const e of entries) {
        const fn = waiting.get(e.target);
        if (!e.isIntersecting || !fn) continue;
        waiting.delete(e.target);
        observer!.unobserve(e.target);
        queue.push(fn);
      }
      if (queue.length && !draining) drain();
    },
    { rootMargin: NEAR_MARGIN },
  );
  let live = true;
  const guarded = () => live && upgrade();
  waiting.set(el, guarded);
  observer.observe(el);
  idle();
  return () => {
    live = false;
    waiting.delete(el);
    observer?.unobserve(el);
  };
}

const canDefer = () => typeof IntersectionObserver === 'function';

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
      {shown}
    </div>
  );
  if (!near) return plain;
  return (
    <Suspense fallback={plain}>
      <Body text={shown} streaming={streaming} />
    </Suspense>
  );
});

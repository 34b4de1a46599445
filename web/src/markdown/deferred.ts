// Rendering deferred until an element comes near the viewport: one observer
// for every deferred element; upgrades are queued and run a few at a time:
// first those near the viewport, then, while the page is idle, the others,
// so that scrolling back finds them rendered.

/** How far outside the viewport finished text is rendered ahead of the reader. */
const NEAR_MARGIN = '1200px 0px';
/** Upgrades to rendered Markdown per task (one is a few milliseconds on an idle machine). */
const UPGRADES_PER_TASK = 1;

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

export function watch(el: Element, upgrade: Upgrade): () => void {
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

export const canDefer = () => typeof IntersectionObserver === 'function';

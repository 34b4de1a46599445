// Rendering deferred until an element comes near the viewport: one observer
// for every deferred element; upgrades are queued and run a few at a time:
// first those near the viewport, then, while the page is idle, the others,
// so that scrolling back finds them rendered.

/** How far outside the viewport finished text is rendered ahead of the reader. */
const NEAR_MARGIN = '1200px 0px';
/** Upgrades to rendered Markdown per task (one is a few milliseconds on an idle machine). */
const UPGRADES_PER_TASK = 1;

type Upgrade = () => void;
/** A queued upgrade: false when it had nothing left to do. */
type Queued = () => boolean | void;
let observer: IntersectionObserver | null = null;
const waiting = new Map<Element, Upgrade>();
const queue: Queued[] = [];
let draining = false;
let idling = false;

const whenIdle: (fn: () => void) => void = typeof requestIdleCallback === 'function' ? (fn) => requestIdleCallback(fn, { timeout: 1000 }) : (fn) => setTimeout(fn, 50);

function drain() {
  draining = true;
  setTimeout(() => {
    for (let i = 0; i < UPGRADES_PER_TASK && queue.length;) if (queue.shift()!() !== false) i++;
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

/** Runs `upgrade` in its turn in the queue of upgrades near the viewport; answers how to cancel it. */
export function queueUpgrade(upgrade: Upgrade): () => void {
  let live = true;
  queue.push(() => live && (upgrade(), true));
  if (!draining) drain();
  return () => {
    live = false;
  };
}

export const canDefer = () => typeof IntersectionObserver === 'function';

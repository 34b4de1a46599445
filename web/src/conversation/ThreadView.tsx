// The scrolling conversation of one thread.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useT } from '../locales/I18nContext';
import type * as core from '../client-core';
import { ItemView } from './ItemView';
import { TurnFlow } from './TurnFlow';
import { KeptContext, type Kept } from './kept';
import { createTurnWindow, TurnWindowContext, type Scroller, type TurnWindow } from './turnWindow';

/** Sticks to the bottom while content grows, until the reader scrolls away. */
export function useStickToBottom() {
  return useStickyScroll().ref;
}

/** useStickToBottom's element, and its scroller for the turn window. */
export function useStickyScroll() {
  const ref = useRef<HTMLDivElement>(null);
  const stuck = useRef(true);
  const first = useRef(true);
  const anim = useRef<number | null>(null);
  const velocity = useRef(0);
  const lastTop = useRef(0);
  const [scroller] = useState<Scroller>(() => ({
    following: () => stuck.current,
    shift: (dy) => {
      const el = ref.current;
      if (!el) return;
      el.scrollTop += dy;
      lastTop.current = el.scrollTop;
    },
  }));

  // Set up before the first paint: the observer's first report (after the
  // first layout) scrolls to the end, so nothing reads layout while React
  // commits and the first frame already shows the newest turn.
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const onScroll = () => {
      // A scroll upwards that we did not make unsticks; reaching the end sticks again.
      const gap = el.scrollHeight - el.scrollTop - el.clientHeight;
      if (el.scrollTop < lastTop.current - 1 && anim.current === null) stuck.current = false;
      if (gap < 4) stuck.current = true;
      lastTop.current = el.scrollTop;
    };
    const onWheel = (e: WheelEvent) => {
      if (e.deltaY < 0) {
        stuck.current = false;
        if (anim.current !== null) cancelAnimationFrame(anim.current);
        anim.current = null;
      }
    };
    el.addEventListener('scroll', onScroll, { passive: true });
    el.addEventListener('wheel', onWheel, { passive: true });
    const step = () => {
      // spring: damping 0.8, stiffness 0.06, mass 1
      const target = el.scrollHeight - el.clientHeight;
      const dist = target - el.scrollTop;
      velocity.current = (velocity.current + dist * 0.06) * 0.8;
      if (Math.abs(dist) < 0.5 && Math.abs(velocity.current) < 0.5) {
        el.scrollTop = target;
        anim.current = null;
        velocity.current = 0;
        return;
      }
      el.scrollTop += velocity.current;
      lastTop.current = el.scrollTop;
      anim.current = requestAnimationFrame(step);
    };
    const ro = new ResizeObserver(() => {
      if (!stuck.current) return;
      if (first.current) {
        first.current = false;
        el.scrollTop = el.scrollHeight;
        lastTop.current = el.scrollTop;
        return;
      }
      if (anim.current === null) anim.current = requestAnimationFrame(step);
    });
    const content = el.firstElementChild;
    if (content) ro.observe(content);
    return () => {
      ro.disconnect();
      el.removeEventListener('scroll', onScroll);
      el.removeEventListener('wheel', onWheel);
      if (anim.current !== null) cancelAnimationFrame(anim.current);
    };
  }, []);
  return { ref, scroller };
}

// A long thread renders its newest turns first and the older ones in chunks,
// one chunk per frame, each sized from what the last one cost, so opening it
// never blocks the page for long and a thread of thousands of turns fills
// in a few seconds at most.
const FIRST_TURNS = 4;
const FIRST_CHUNK = 8;
const MAX_CHUNK = 400;
/** Milliseconds of rendering a chunk may take. */
const CHUNK_BUDGET_MS = 10;

const nextFrame = (fn: () => void): (() => void) => {
  if (typeof requestAnimationFrame === 'function' && !(typeof document !== 'undefined' && document.hidden)) {
    const h = requestAnimationFrame(() => fn());
    return () => cancelAnimationFrame(h);
  }
  const h = setTimeout(fn, 16);
  return () => clearTimeout(h);
};

export function useProgressiveCount(total: number): number {
  const [state, setState] = useState(() => ({ count: Math.min(total, FIRST_TURNS), total }));
  let count = state.count;
  if (state.total !== total) {
    // A few turns more once every turn is shown (a turn sent or arriving)
    // are shown at once: counting on from the old total would drop the
    // oldest turn for a frame (the whole thread moving up under the reader)
    // and render it again after. A thread that loads fills in as before.
    const caughtUp = state.count >= state.total && total - state.total <= FIRST_TURNS;
    count = caughtUp ? total : Math.min(state.count, total);
    setState({ count, total });
  }
  const chunk = useRef(FIRST_CHUNK);
  // When the render of a new chunk began (the thread's own render comes
  // before its turns'), and what that chunk cost once committed: the next
  // one is sized to fit the budget.
  const started = useRef({ count, at: 0 });
  if (started.current.count !== count) started.current = { count, at: performance.now() };
  useLayoutEffect(() => {
    const { at } = started.current;
    if (!at) return;
    started.current.at = 0;
    const cost = Math.max(0.5, performance.now() - at);
    chunk.current = Math.max(1, Math.min(MAX_CHUNK, Math.round((chunk.current * CHUNK_BUDGET_MS) / cost)));
  }, [count]);
  useEffect(() => {
    if (count >= total) return;
    return nextFrame(() => setState((s) => ({ ...s, count: Math.min(s.total, s.count + chunk.current) })));
  }, [count, total]);
  return Math.min(total, Math.max(count, FIRST_TURNS));
}

/** The newest turns, which stay rendered wherever the reader is. */
const PINNED_TURNS = 3;

export function ThreadView({ view, pending }: { view: core.ThreadView; pending?: { text: string; turns: number } }) {
  const t = useT();
  const { ref, scroller } = useStickyScroll();
  const [kept] = useState<Kept>(() => new Map());
  const [turnWindow] = useState<TurnWindow | null>(() => createTurnWindow(() => ref.current, scroller));
  useEffect(() => () => turnWindow?.disconnect(), [turnWindow]);
  const shownCount = useProgressiveCount(view.turns.length);
  let turns = view.turns.slice(view.turns.length - shownCount);
  let placeholder = false;
  if (pending) {
    const all = view.turns;
    const newest = all[all.length - 1];
    const shown = all.length > pending.turns && newest?.items.some((i) => i.type === 'user_message');
    if (!shown) {
      placeholder = true;
      if (all.length > pending.turns) turns = turns.slice(0, -1);
    }
  }
  return (
    <div ref={ref} className="pm-scroll h-full overflow-y-auto [overflow-anchor:none] [scrollbar-gutter:stable_both-edges]" data-testid="thread-view">
      <div className="mx-auto flex w-full max-w-[48rem] flex-col gap-8 px-4 pb-8 pt-6">
        <KeptContext.Provider value={kept}>
          <TurnWindowContext.Provider value={turnWindow}>
            {turns.map((e, i) => (
              <TurnFlow key={e.turn.id} entry={e} pinned={i >= turns.length - PINNED_TURNS} />
            ))}
          </TurnWindowContext.Provider>
        </KeptContext.Provider>
        {placeholder && pending && (
          <section className="pm-turn flex flex-col gap-5" data-testid="pending-turn">
            <ItemView item={{ id: 'pending', type: 'user_message', status: 'completed', text: pending.text }} />
            <span className="pm-shimmer text-ui">{t('agent.flow.live.working')}</span>
          </section>
        )}
      </div>
    </div>
  );
}

export function ThreadSkeleton() {
  return (
    <div className="mx-auto flex w-full max-w-[48rem] flex-col gap-8 px-4 pt-6" data-testid="thread-skeleton" aria-busy="true">
      {[0, 1].map((i) => (
        <div key={i} className="flex flex-col gap-3">
          <div className="pm-skeleton ml-auto h-10 w-[46%] rounded-2xl" />
          <div className="pm-skeleton h-3 w-28 rounded" />
          <div className="pm-skeleton h-3 w-[92%] rounded" />
          <div className="pm-skeleton h-3 w-[84%] rounded" />
          <div className="pm-skeleton h-3 w-[58%] rounded" />
        </div>
      ))}
    </div>
  );
}

// The typewriter: paces streamed text so short deltas do not jump and long
// pastes do not crawl. The pacing core is a pure step function; the hook
// drives it with animation frames.
import { useEffect, useRef, useState } from 'react';

export interface Pace {
  shown: number;
  target: number;
}

/** One frame: dt is the time since the last frame, capped by the caller. */
export function paceStep(p: Pace, dt: number, streaming: boolean): number {
  const backlog = p.target - p.shown;
  if (backlog <= 0) return p.shown;
  const T = streaming ? 260 : 130;
  const rate = Math.max(0.045, backlog / T);
  return Math.min(p.target, p.shown + Math.max(1, Math.round(rate * dt)));
}

/** The first n characters, never splitting a surrogate pair. */
export function cutText(text: string, n: number): string {
  if (n >= text.length) return text;
  if (n > 0) {
    const c = text.charCodeAt(n - 1);
    if (c >= 0xd800 && c <= 0xdbff) n++;
  }
  return text.slice(0, n);
}

export interface FrameClock {
  now(): number;
  request(cb: (t: number) => void): number;
  cancel(h: number): void;
}

const browserClock: FrameClock = {
  now: () => performance.now(),
  request: (cb) => requestAnimationFrame(cb),
  cancel: (h) => cancelAnimationFrame(h),
};

export function useTypewriter(text: string, streaming: boolean, clock: FrameClock = browserClock): string {
  const state = useRef<{ shown: number; frame: number | null; last: number | null } | null>(null);
  if (state.current === null) state.current = { shown: text.length, frame: null, last: null };
  const s = state.current;
  if (text.length < s.shown) s.shown = text.length;
  const [, setTick] = useState(0);
  const target = text.length;
  const streamingRef = useRef(streaming);
  streamingRef.current = streaming;
  const targetRef = useRef(target);
  targetRef.current = target;

  useEffect(() => {
    if (s.shown >= target || s.frame !== null) return;
    const run = () => {
      const now = clock.now();
      // A late frame counts for at most 64 ms while the text streams; after
      // the stream it counts in full up to the 130 ms the rest may take, so
      // slow frames (a long text is costly to show) never stretch it out.
      const dt = s.last === null ? 16 : Math.min(streamingRef.current ? 64 : 130, now - s.last);
      s.last = now;
      const goal = targetRef.current;
      if (goal - s.shown <= 0) {
        s.frame = null;
        s.last = null;
        return;
      }
      s.shown = paceStep({ shown: s.shown, target: goal }, dt, streamingRef.current);
      setTick((n) => n + 1);
      s.frame = clock.request(run);
    };
    s.frame = clock.request(run);
  }, [target, s, clock]);

  useEffect(
    () => () => {
      if (s.frame !== null) clock.cancel(s.frame);
      s.frame = null;
    },
    [s, clock],
  );

  return cutText(text, s.shown);
}

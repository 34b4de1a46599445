// The window over a long answer: only its parts near the viewport are in
// the page as text; the others are empty boxes of their height (measured
// once shown, estimated from their text until then), so the engine lays out
// and paints kilobytes of text however long the answer is.
//
// One window per answer. Its parts are observed against the answer's
// scrolling ancestor: a part is shown as it comes within MOUNT_MARGIN_PX of
// the viewport and hidden again once it is UNMOUNT_MARGIN_PX away. When a
// part above the viewport changes height (an estimate corrected, say) the
// scroll position moves by as much, so what the reader sees stays put (an
// engine with scroll anchoring does that itself; WebKit has none). A copy of
// a selection over hidden parts has their Markdown in their place.

/** Answers with at least this much text are windowed. */
export const WINDOW_TEXT = 256 * 1024;
/** Parts this near the viewport are shown. */
const MOUNT_MARGIN_PX = 1600;
/** Parts this far from the viewport are hidden. */
const UNMOUNT_MARGIN_PX = 4800;

export interface Slot {
  /** Where the part starts in the answer. */
  key: number;
  /** A part of blocks (rendered when shown), or text not parsed yet (shown plain). */
  kind: 'blocks' | 'text';
  /** The part's Markdown, by rows. */
  rows: () => string[];
  /** What the part is now: an empty box, its plain text or rendered. */
  state: () => 'hidden' | 'plain' | 'shown';
  /** The part came near the viewport (true) or went far from it (false). */
  near: (near: boolean) => void;
}

/** A part's height change as the layout after it has it: `top` is its top after all changes above it. */
export interface HeightChange {
  top: number;
  before: number;
  after: number;
}

/**
 * How far the scroll position must move for what is at `viewTop` to stay in
 * place: the sum of the changes of the parts that were wholly above it.
 * `changes` are in document order.
 */
export function anchorShift(changes: HeightChange[], viewTop: number): number {
  let above = 0;
  let shift = 0;
  for (const c of changes) {
    const top = c.top - above;
    if (top + c.before <= viewTop + 0.5) shift += c.after - c.before;
    above += c.after - c.before;
  }
  return shift;
}

/** Line height and average character width of answer text, in pixels, before anything is measured. */
const LINE_PX = 24.4;
const CHAR_PX = 7.4;
/** Gap between the rows of a part. */
const ROW_GAP_PX = 16;
const FALLBACK_WIDTH_PX = 720;

/** The height of Markdown rows laid out in `width` pixels, estimated from their text. */
export function estimateHeight(rows: string[], width: number): number {
  const perLine = Math.max(20, Math.floor((width || FALLBACK_WIDTH_PX) / CHAR_PX));
  let lines = 0;
  for (const row of rows) {
    for (let at = 0; at < row.length;) {
      let end = row.indexOf('\n', at);
      if (end < 0) end = row.length;
      if (end > at) lines += Math.ceil((end - at) / perLine);
      at = end + 1;
    }
  }
  return Math.round(lines * LINE_PX + Math.max(0, rows.length - 1) * ROW_GAP_PX);
}

function scrollerOf(el: Element): Element | null {
  for (let p = el.parentElement; p; p = p.parentElement) {
    const o = getComputedStyle(p).overflowY;
    if (o === 'auto' || o === 'scroll' || o === 'overlay') return p;
  }
  return null;
}

export const canWindow = () => typeof IntersectionObserver === 'function';

/**
 * Whether the engine keeps the scroll position of `root` itself as content
 * above the view changes: WebKit never does, and no engine where the
 * scroller turns it off (the thread's view does, to hold the place itself).
 */
export const engineAnchors = (root: Element | null) =>
  typeof CSS !== 'undefined' && typeof CSS.supports === 'function' && CSS.supports('overflow-anchor', 'auto') && getComputedStyle(root ?? document.documentElement).overflowAnchor !== 'none';

/**
 * Whether the answer lies in a turn wholly above the top of the view: the
 * thread's turn window holds the reader's place for a turn above the one at
 * the top (from the turn's own height), so moving the view here as well
 * would move it twice.
 */
export const inTurnAbove = (container: Element | null, viewTop: number) => {
  const turn = container?.closest('[data-testid="turn"]');
  return !!turn && turn.getBoundingClientRect().bottom <= viewTop + 0.5;
};

export class BlockWindow {
  private slots = new Map<Element, Slot>();
  /** What each part's box is known to be high (as last laid out, or as given while hidden). */
  private known = new Map<Element, number>();
  /** Heights of shown parts by their key: for the same text at the same width a hidden part is given it. */
  private measured = new Map<number, { chars: number; width: number; height: number }>();
  private root: Element | null = null;
  private attached = false;
  /** The answer's element, whose children are the parts. */
  container: Element | null = null;
  private mountObserver: IntersectionObserver | null = null;
  private unmountObserver: IntersectionObserver | null = null;
  private resizeObserver: ResizeObserver | null = null;
  /** The column's width, as last seen. */
  width = 0;
  /** Rendered height over estimated height of the parts measured so far: later estimates are scaled by it. */
  private measuredSum = 0;
  private estimatedSum = 0;
  /** The parts counted in those sums, by key, with their length then. */
  private counted = new Map<number, number>();

  /** Elements observed before the window was attached. */
  private pending: Element[] = [];

  /** Starts watching the parts of the answer in `container`. */
  attach(container: Element) {
    if (this.attached) return;
    this.attached = true;
    this.container = container;
    if (!windows.size) document.addEventListener('copy', onCopy, true);
    windows.add(this);
    this.root = scrollerOf(container);
    this.width = (container as HTMLElement).clientWidth || 0;
    const root = this.root;
    this.mountObserver = new IntersectionObserver(
      (entries) => {
        for (const e of entries) if (e.isIntersecting) this.slots.get(e.target)?.near(true);
      },
      { root, rootMargin: `${MOUNT_MARGIN_PX}px 0px` },
    );
    this.unmountObserver = new IntersectionObserver(
      (entries) => {
        for (const e of entries) if (!e.isIntersecting) this.slots.get(e.target)?.near(false);
      },
      { root, rootMargin: `${UNMOUNT_MARGIN_PX}px 0px` },
    );
    if (typeof ResizeObserver === 'function') this.resizeObserver = new ResizeObserver((entries) => this.resized(entries));
    for (const el of this.pending) if (this.slots.has(el)) this.watch(el);
    this.pending = [];
  }

  private watch(el: Element) {
    this.mountObserver?.observe(el);
    this.unmountObserver?.observe(el);
    this.resizeObserver?.observe(el);
  }

  /** The hidden parts of this answer, with their elements. */
  hiddenParts(): { el: Element; slot: Slot }[] {
    const out: { el: Element; slot: Slot }[] = [];
    for (const [el, slot] of this.slots) if (slot.state() === 'hidden') out.push({ el, slot });
    return out;
  }

  /** Watches a part's box (from when the window is attached); answers how to stop. */
  observe(el: Element, slot: Slot): () => void {
    this.slots.set(el, slot);
    if (this.attached) this.watch(el);
    else this.pending.push(el);
    return () => {
      this.slots.delete(el);
      this.known.delete(el);
      this.mountObserver?.unobserve(el);
      this.unmountObserver?.unobserve(el);
      this.resizeObserver?.unobserve(el);
    };
  }

  /** The height to give a hidden part: as measured when shown, else estimated. */
  heightOf(el: Element | null, key: number, rows: string[], kind: Slot['kind'] = 'blocks'): number {
    const chars = rows.reduce((n, r) => n + r.length, 0);
    const m = kind === 'blocks' ? this.measured.get(key) : undefined;
    let h: number;
    if (m && m.chars === chars && Math.abs(m.width - this.width) < 1) h = m.height;
    else {
      const scale = this.estimatedSum > 0 && kind === 'blocks' ? this.measuredSum / this.estimatedSum : 1;
      h = Math.round(estimateHeight(rows, this.width) * scale);
    }
    if (el) this.known.set(el, h);
    return h;
  }

  /** Stops watching (the answer is gone). */
  disconnect() {
    this.mountObserver?.disconnect();
    this.unmountObserver?.disconnect();
    this.resizeObserver?.disconnect();
    this.mountObserver = this.unmountObserver = this.resizeObserver = null;
    this.slots.clear();
    this.known.clear();
    this.pending = [];
    this.attached = false;
    windows.delete(this);
    if (!windows.size) document.removeEventListener('copy', onCopy, true);
  }

  private resized(entries: ResizeObserverEntry[]) {
    const changes: (HeightChange & { key: number })[] = [];
    for (const e of entries) {
      const slot = this.slots.get(e.target);
      if (!slot) continue;
      const height = e.borderBoxSize?.[0]?.blockSize ?? e.contentRect.height;
      const width = e.borderBoxSize?.[0]?.inlineSize ?? e.contentRect.width;
      if (width > 0) this.width = width;
      const before = this.known.get(e.target);
      this.known.set(e.target, height);
      const state = slot.state();
      if (state !== 'hidden' && slot.kind === 'blocks') {
        const rows = slot.rows();
        const chars = rows.reduce((n, r) => n + r.length, 0);
        if (state === 'shown' && this.counted.get(slot.key) !== chars) {
          this.counted.set(slot.key, chars);
          this.measuredSum += height;
          this.estimatedSum += estimateHeight(rows, width);
        }
        this.measured.set(slot.key, { chars, width, height });
      }
      if (before !== undefined && Math.abs(before - height) >= 0.5) changes.push({ key: slot.key, top: e.target.getBoundingClientRect().top, before, after: height });
    }
    const root = this.root;
    if (!changes.length || engineAnchors(root)) return;
    changes.sort((a, b) => a.key - b.key);
    const viewTop = root ? root.getBoundingClientRect().top : 0;
    if (inTurnAbove(this.container, viewTop)) return;
    const shift = anchorShift(changes, viewTop);
    if (Math.abs(shift) < 0.5) return;
    // At the end of the scroll the end is the anchor: a reader following the
    // answer stays at its end.
    const grown = changes.reduce((n, c) => n + c.after - c.before, 0);
    if (root) {
      if (root.scrollHeight - root.scrollTop - root.clientHeight - grown < 4) return;
      root.scrollTop += shift;
    } else {
      const doc = document.scrollingElement ?? document.documentElement;
      if (doc.scrollHeight - doc.scrollTop - doc.clientHeight - grown < 4) return;
      window.scrollBy(0, shift);
    }
  }
}

// Copying: the text of a selection that covers hidden parts has their
// Markdown where they are; the rest is what the engine would copy.
const windows = new Set<BlockWindow>();

/** What the engine copies of `range`, as the selection it would be. */
function selectedText(sel: Selection, range: Range): string {
  if (range.collapsed) return '';
  sel.removeAllRanges();
  sel.addRange(range);
  return sel.toString();
}

/** The text to copy of `range`; null when it covers no hidden part. */
export function copiedText(sel: Selection, range: Range): string | null {
  const hidden: { el: Element; slot: Slot }[] = [];
  for (const w of windows) {
    if (!w.container || !range.intersectsNode(w.container)) continue;
    for (const h of w.hiddenParts()) if (range.intersectsNode(h.el)) hidden.push(h);
  }
  if (!hidden.length) return null;
  hidden.sort((a, b) => (a.el.compareDocumentPosition(b.el) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1));
  const pieces: string[] = [];
  const between = range.cloneRange();
  for (const { el, slot } of hidden) {
    between.setEndBefore(el);
    pieces.push(selectedText(sel, between));
    pieces.push(slot.rows().join(''));
    between.setStartAfter(el);
    between.setEnd(range.endContainer, range.endOffset);
  }
  pieces.push(selectedText(sel, between));
  sel.removeAllRanges();
  sel.addRange(range);
  return pieces
    .map((p) => p.replace(/^\n+|\n+$/g, ''))
    .filter((p) => p)
    .join('\n\n');
}

function onCopy(e: ClipboardEvent) {
  const sel = document.getSelection();
  if (!sel || !sel.rangeCount || sel.isCollapsed || !e.clipboardData) return;
  const text = copiedText(sel, sel.getRangeAt(0));
  if (text === null) return;
  e.clipboardData.setData('text/plain', text);
  e.preventDefault();
}

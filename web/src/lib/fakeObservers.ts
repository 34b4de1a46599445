// Observers for unit tests (imported by tests only), driven as the engine
// would drive them: each keeps its targets, and a test plays the engine's
// layout by reporting which targets are near (within the observer's margin)
// and what size they have.

/** What both observers keep: the elements they watch. */
class Watching {
  targets = new Set<Element>();
  observe(el: Element) {
    this.targets.add(el);
  }
  unobserve(el: Element) {
    this.targets.delete(el);
  }
  disconnect() {
    this.targets.clear();
  }
}

export class FakeIntersectionObserver extends Watching {
  static all: FakeIntersectionObserver[] = [];
  /** The vertical margin in pixels, as given in rootMargin. */
  readonly margin: number;
  constructor(
    readonly callback: IntersectionObserverCallback,
    readonly options: IntersectionObserverInit = {},
  ) {
    super();
    this.margin = parseInt(options.rootMargin ?? '0', 10);
    FakeIntersectionObserver.all.push(this);
  }
  takeRecords() {
    return [];
  }
  /** Tells the observer that el came near (or went far), if it watches el. */
  report(el: Element, near: boolean) {
    if (!this.targets.has(el)) return;
    const entry = { target: el, isIntersecting: near, boundingClientRect: el.getBoundingClientRect(), intersectionRatio: near ? 1 : 0 };
    this.callback([entry as unknown as IntersectionObserverEntry], this as unknown as IntersectionObserver);
  }
}

export class FakeResizeObserver extends Watching {
  static all: FakeResizeObserver[] = [];
  constructor(readonly callback: ResizeObserverCallback) {
    super();
    FakeResizeObserver.all.push(this);
  }
  /** Reports the heights of the elements it watches, as after a layout. */
  resize(sizes: Map<Element, number>) {
    const entries = [...sizes].filter(([el]) => this.targets.has(el)).map(([target, h]) => ({ target, borderBoxSize: [{ blockSize: h, inlineSize: 600 }], contentRect: { height: h } }));
    if (entries.length) this.callback(entries as unknown as ResizeObserverEntry[], this as unknown as ResizeObserver);
  }
}

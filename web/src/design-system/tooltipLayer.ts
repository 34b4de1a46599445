/**
 * The page's one tooltip layer. It replaces the browser's native tooltips:
 * any element gets a tip through `data-tip`, `title` or (for a button
 * without visible text) `aria-label`. Pointer tips wait 450 ms, keyboard
 * focus tips 250 ms; a tip shown or hidden less than 500 ms ago makes the
 * next one show at once. Pressing, scrolling, Escape, Enter and Space hide
 * the tip and keep it away until the pointer leaves its element.
 */

export const POINTER_DELAY = 450;
export const FOCUS_DELAY = 250;
export const GRACE_MS = 500;
const GAP = 6;
const EDGE = 8;

/** The tooltip text of an element, or "" when it has none. */
export function tipText(el: Element): string {
  const direct = el.getAttribute('data-tip') || el.getAttribute('title') || el.getAttribute('data-pm-title');
  if (direct && direct.trim()) return direct;
  const isButton = el.tagName === 'BUTTON' || el.getAttribute('role') === 'button';
  if (isButton && !(el.textContent ?? '').trim()) return el.getAttribute('aria-label')?.trim() ?? '';
  return '';
}

/** The element an event gives a tip to, walking up to the body. */
export function tipTarget(node: EventTarget | null): HTMLElement | null {
  let el: Node | null = node as Node | null;
  if (el && el.nodeType === Node.TEXT_NODE) el = el.parentNode;
  let found: HTMLElement | null = null;
  // The whole chain is walked: nothing inside data-tip-off or a frame gets a tip.
  while (el && el instanceof Element && el !== el.ownerDocument.body) {
    if (el.hasAttribute('data-tip-off') || el.tagName === 'IFRAME' || el.tagName === 'FRAME') return null;
    if (!found && tipText(el)) found = el as HTMLElement;
    el = el.parentNode;
  }
  return found;
}

/** Where the tip goes: above the target unless asked or forced below, kept 8 px inside the window. */
export function tipPosition(
  target: { top: number; bottom: number; left: number; width: number },
  tip: { width: number; height: number },
  viewport: { width: number; height: number },
  wantBottom: boolean,
): { x: number; y: number; side: 'top' | 'bottom' } {
  let side: 'top' | 'bottom' = wantBottom ? 'bottom' : 'top';
  if (side === 'top' && target.top - tip.height - GAP < EDGE) side = 'bottom';
  else if (side === 'bottom' && target.bottom + GAP + tip.height > viewport.height - EDGE) side = 'top';
  const y = side === 'top' ? target.top - tip.height - GAP : target.bottom + GAP;
  const centre = target.left + target.width / 2 - tip.width / 2;
  const x = Math.min(Math.max(centre, EDGE), Math.max(EDGE, viewport.width - EDGE - tip.width));
  return { x: Math.round(x), y: Math.round(y), side };
}

let active: TooltipLayer | null = null;

export class TooltipLayer {
  readonly tip: HTMLDivElement;
  private readonly body: HTMLDivElement;
  private current: HTMLElement | null = null;
  private suppressed: HTMLElement | null = null;
  private visible = false;
  private hiddenAt = -Infinity;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private frame = 0;
  private readonly off: (() => void)[] = [];

  /** Starts the layer; null when another layer is already active. */
  static mount(doc: Document = document): TooltipLayer | null {
    if (active) return null;
    active = new TooltipLayer(doc);
    return active;
  }

  private constructor(private readonly doc: Document) {
    this.tip = doc.createElement('div');
    this.tip.className = 'pm-tip';
    this.tip.setAttribute('role', 'tooltip');
    this.tip.setAttribute('aria-hidden', 'true');
    this.body = doc.createElement('div');
    this.body.className = 'pm-tip-body';
    this.tip.appendChild(this.body);
    doc.body.appendChild(this.tip);
    const win = doc.defaultView!;
    const on = <K extends keyof DocumentEventMap>(type: K, fn: (e: DocumentEventMap[K]) => void) => {
      doc.addEventListener(type, fn, true);
      this.off.push(() => doc.removeEventListener(type, fn, true));
    };
    on('pointerover', (e) => {
      if (e.pointerType === 'touch') return;
      const t = tipTarget(e.target);
      if (t === this.current) return;
      this.hide();
      if (t) this.arm(t, POINTER_DELAY);
    });
    on('focusin', (e) => {
      const el = e.target as HTMLElement;
      if (!focusVisible(el)) return;
      this.hide();
      const t = tipTarget(el);
      if (t) this.arm(t, FOCUS_DELAY);
    });
    on('focusout', () => this.hide());
    on('pointerdown', () => this.cancel());
    on('wheel', () => this.cancel());
    on('keydown', (e) => {
      if (e.key === 'Escape' || e.key === 'Enter' || e.key === ' ') this.cancel();
    });
    on('mouseout', (e) => {
      if (!e.relatedTarget) this.hide();
    });
    const blur = () => this.hide();
    win.addEventListener('blur', blur);
    this.off.push(() => win.removeEventListener('blur', blur));
  }

  get shownText(): string | null {
    return this.visible ? this.body.textContent : null;
  }

  private setCurrent(el: HTMLElement | null): void {
    const old = this.current;
    if (old && old !== el) {
      const saved = old.getAttribute('data-pm-title');
      if (saved !== null) {
        if (!old.hasAttribute('title')) old.setAttribute('title', saved);
        old.removeAttribute('data-pm-title');
      }
    }
    this.current = el;
    if (el && el.hasAttribute('title')) {
      el.setAttribute('data-pm-title', el.getAttribute('title')!);
      el.removeAttribute('title');
    }
  }

  private arm(el: HTMLElement, delay: number): void {
    clearTimeout(this.timer);
    this.setCurrent(el);
    if (el === this.suppressed) return;
    if (this.visible || Date.now() - this.hiddenAt < GRACE_MS) {
      this.show(el);
      return;
    }
    this.timer = setTimeout(() => this.show(el), delay);
  }

  private show(el: HTMLElement): void {
    if (el !== this.current) return;
    const text = tipText(el);
    if (!text) return;
    this.body.textContent = text;
    this.visible = true;
    this.tip.setAttribute('data-open', '');
    this.tip.removeAttribute('aria-hidden');
    this.place();
  }

  private place = (): void => {
    cancelAnimationFrame(this.frame);
    const el = this.current;
    if (!this.visible || !el) return;
    if (!this.doc.contains(el)) {
      this.hide();
      return;
    }
    const win = this.doc.defaultView!;
    const r = el.getBoundingClientRect();
    const t = this.tip.getBoundingClientRect();
    const p = tipPosition(r, t, { width: win.innerWidth, height: win.innerHeight }, el.getAttribute('data-tip-side') === 'bottom');
    this.tip.style.transform = `translate(${p.x}px, ${p.y}px)`;
    this.tip.setAttribute('data-side', p.side);
    this.frame = requestAnimationFrame(this.place);
  };

  /** Hides the tip and forgets the target; the 500 ms grace starts unless `grace` is false. */
  hide(grace = true): void {
    clearTimeout(this.timer);
    cancelAnimationFrame(this.frame);
    this.setCurrent(null);
    this.suppressed = null;
    if (this.visible) {
      this.visible = false;
      this.tip.removeAttribute('data-open');
      this.tip.setAttribute('aria-hidden', 'true');
      this.hiddenAt = grace ? Date.now() : -Infinity;
    }
  }

  /** Hides without grace and keeps the tip away from the current target until the pointer leaves it. */
  private cancel(): void {
    const el = this.current;
    this.hide(false);
    this.hiddenAt = -Infinity;
    this.suppressed = el;
    if (el) this.setCurrent(el); // still under the pointer: moving inside it re-arms nothing
  }

  unmount(): void {
    this.hide();
    for (const f of this.off) f();
    this.tip.remove();
    if (active === this) active = null;
  }
}

function focusVisible(el: Element): boolean {
  try {
    return el.matches(':focus-visible');
  } catch {
    return true;
  }
}

import { act, fireEvent, render, waitFor } from '@testing-library/react';
import { StrictMode } from 'react';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { Markdown } from './Markdown';
import { FakeIntersectionObserver } from '../lib/fakeObservers';
import { anchorShift, engineAnchors, estimateHeight, inTurnAbove, WINDOW_TEXT } from './blockWindow';

// Only the intersections matter here: sizes are never reported.
class FakeResize {
  observe() {}
  unobserve() {}
  disconnect() {}
}

const realIntersection = globalThis.IntersectionObserver;
const realResize = globalThis.ResizeObserver;
beforeAll(async () => {
  globalThis.IntersectionObserver = FakeIntersectionObserver as unknown as typeof IntersectionObserver;
  globalThis.ResizeObserver = FakeResize as unknown as typeof ResizeObserver;
  await import('./MarkdownBody');
}, 60_000);
afterAll(() => {
  globalThis.IntersectionObserver = realIntersection;
  globalThis.ResizeObserver = realResize;
});

const wait = { timeout: 40_000 };

/** Paragraphs numbered from 0 until the text is `bytes` long, each with a bold word. */
function answer(bytes: number): { text: string; count: number } {
  let text = '';
  let count = 0;
  while (text.length < bytes) text += `Paragraph ${count} with a **bold ${count++}** word among plain ones of the long answer.\n\n`;
  return { text: `${text}The **end**.`, count: count + 1 };
}

/** The answer's parts, and the observers that show (nearer margin) and hide (farther) them. */
function windowOf(container: HTMLElement) {
  const parts = () => Array.from(container.querySelectorAll<HTMLElement>('[data-part]'));
  const watching = FakeIntersectionObserver.all.filter((o) => parts().some((p) => o.targets.has(p))).sort((a, b) => a.margin - b.margin);
  expect(watching).toHaveLength(2);
  const [near, far] = watching;
  return { parts, near, far };
}

const allParsed = (container: HTMLElement) => expect(container.querySelector('[data-testid=unparsed]')).toBeNull();

describe('a long answer is windowed', () => {
  it('shows only the parts near the viewport; the others are empty boxes until they come near, and go again when far', { timeout: 120_000 }, async () => {
    const { text, count } = answer(WINDOW_TEXT + 4096);
    // In strict mode, as in development: effects run, are undone and run again.
    const { container } = render(
      <StrictMode>
        <Markdown text={text} streaming />
      </StrictMode>,
    );
    await waitFor(() => allParsed(container), wait);
    await waitFor(() => expect([...container.querySelectorAll('[data-streamdown=strong]')].pop()?.textContent).toBe('end'), wait);
    const { parts, near, far } = windowOf(container);
    const hidden = () => parts().filter((p) => p.dataset.part === 'hidden');
    // The first and the last part are shown; all others are boxes with a height and no text.
    expect(parts().length).toBeGreaterThan(50);
    expect(hidden()).toHaveLength(parts().length - 2);
    expect(hidden().every((p) => p.textContent === '' && parseFloat(p.style.height) > 0)).toBe(true);
    expect(container.querySelectorAll('[data-streamdown=strong]').length).toBeLessThan(count / 10);
    const middle = Math.floor(count / 2);
    expect(container.textContent).not.toContain(`Paragraph ${middle} `);

    // Scrolled to the middle: the parts there show their text at once, then rendered.
    const box = hidden()[Math.floor(hidden().length / 2)];
    const index = parts().indexOf(box);
    act(() => {
      for (const p of parts().slice(index - 1, index + 2)) near.report(p, true);
    });
    expect(box.dataset.part).toBe('plain');
    await waitFor(
      () =>
        expect(
          parts()
            .slice(index - 1, index + 2)
            .map((p) => p.dataset.part),
        ).toEqual(['shown', 'shown', 'shown']),
      wait,
    );
    expect(box.querySelectorAll('[data-streamdown=strong]').length).toBeGreaterThan(0);
    expect(box.textContent).not.toContain('**');

    // Scrolled away again: the part is a box once more, as high as it was.
    act(() => far.report(box, false));
    expect(box.dataset.part).toBe('hidden');
    expect(box.textContent).toBe('');
    expect(hidden()).toHaveLength(parts().length - 4);
  });

  it('copies the whole of a selection over it, hidden parts as their Markdown', { timeout: 120_000 }, async () => {
    const { text, count } = answer(WINDOW_TEXT + 4096);
    const { container } = render(
      <StrictMode>
        <div>
          <p>Before the answer.</p>
          <Markdown text={text} streaming />
          <p>After the answer.</p>
        </div>
      </StrictMode>,
    );
    await waitFor(() => allParsed(container), wait);
    await waitFor(() => expect([...container.querySelectorAll('[data-streamdown=strong]')].pop()?.textContent).toBe('end'), wait);
    expect(container.querySelectorAll('[data-part=hidden]').length).toBeGreaterThan(50);
    const sel = document.getSelection()!;
    sel.selectAllChildren(container);
    const data = new Map<string, string>();
    const clipboardData = { setData: (type: string, value: string) => data.set(type, value), getData: (type: string) => data.get(type) ?? '' };
    fireEvent.copy(container.querySelector('p')!, { clipboardData });
    const copied = data.get('text/plain') ?? '';
    expect(copied.startsWith('Before the answer.')).toBe(true);
    expect(copied.endsWith('After the answer.')).toBe(true);
    // Every paragraph once and in order, whether it was shown or not.
    const numbers = [...copied.matchAll(/Paragraph (\d+) /g)].map((m) => Number(m[1]));
    expect(numbers).toEqual(Array.from({ length: count - 1 }, (_, i) => i));
    expect(copied).toContain('The end.');
    // The selection is left as the reader made it.
    expect(sel.rangeCount).toBe(1);
    expect(sel.toString()).toBe(container.textContent);
  });

  // Text not parsed yet, and a finished answer out of view (shown as it is
  // until it comes near, as it is while the renderer loads): laying all of
  // it out would hold the page for seconds.
  it.each([
    ['the text not parsed yet of an answer that arrived whole', true, '[data-testid=unparsed]'],
    ['a finished answer out of view, shown as it is', false, '.pm-md'],
  ])('keeps %s out of the page too, but its end, and a copy has it', { timeout: 120_000 }, async (_, streaming, scope) => {
    const { text, count } = answer(2 * WINDOW_TEXT);
    const { container } = render(
      <StrictMode>
        <Markdown text={text} streaming={streaming} />
      </StrictMode>,
    );
    const plain = container.querySelector(scope)!;
    expect(plain.querySelectorAll('[data-part=hidden]').length).toBeGreaterThan(10);
    expect(plain.querySelectorAll('[data-part=plain]')).toHaveLength(1);
    expect(container.textContent).toContain('The **end**.');
    expect(container.textContent!.length).toBeLessThan(text.length / 4);
    const sel = document.getSelection()!;
    sel.selectAllChildren(container);
    const data = new Map<string, string>();
    fireEvent.copy(container, { clipboardData: { setData: (type: string, value: string) => data.set(type, value) } });
    const numbers = [...(data.get('text/plain') ?? '').matchAll(/Paragraph (\d+) /g)].map((m) => Number(m[1]));
    expect(numbers).toEqual(Array.from({ length: count - 1 }, (_, i) => i));
    // Once near (or while the page is idle), rendered.
    const md = container.querySelector('.pm-md')!;
    act(() => {
      for (const o of FakeIntersectionObserver.all) o.report(md, true);
    });
    await waitFor(() => allParsed(container), wait);
    await waitFor(() => expect([...container.querySelectorAll('[data-streamdown=strong]')].pop()?.textContent).toBe('end'), wait);
  });

  it.each([
    ['a short answer', 4096, false],
    ['an answer just under the size', WINDOW_TEXT - 4096, false],
    ['an answer of the size', WINDOW_TEXT, true],
  ])('%s is windowed: %s', { timeout: 120_000 }, async (_, bytes, windowed) => {
    const { text } = answer(bytes);
    const { container } = render(<Markdown text={text} streaming />);
    await waitFor(() => allParsed(container), wait);
    await waitFor(() => expect([...container.querySelectorAll('[data-streamdown=strong]')].pop()?.textContent).toBe('end'), wait);
    expect(container.querySelector('[data-part]') !== null).toBe(windowed);
    if (!windowed) expect(container.textContent).toContain('Paragraph 1 with a');
  });
});

describe('what the reader sees stays in place', () => {
  // Parts with their top after the changes above them, as laid out; the view starts at 1000.
  it.each<[string, { top: number; before: number; after: number }[], number]>([
    ['a part above grows', [{ top: 100, before: 200, after: 500 }], 300],
    ['a part above shrinks', [{ top: 100, before: 500, after: 200 }], -300],
    ['a part ending at the top of the view', [{ top: 800, before: 200, after: 260 }], 60],
    ['the part the view starts in', [{ top: 900, before: 200, after: 400 }], 0],
    ['a part below', [{ top: 1500, before: 200, after: 400 }], 0],
    [
      'a part pushed below the top by a change above it',
      [
        { top: 0, before: 100, after: 400 },
        { top: 1200, before: 100, after: 300 },
      ],
      500,
    ],
    [
      'parts above and below',
      [
        { top: 0, before: 100, after: 150 },
        { top: 450, before: 300, after: 100 },
        { top: 1400, before: 100, after: 900 },
      ],
      -150,
    ],
  ])('%s', (_, changes, shift) => {
    expect(anchorShift(changes, 1000)).toBe(shift);
  });

  // The thread's turn window moves the view for a turn above the one at the
  // top; the answer's own window must not move it a second time.
  it.each<[string, { top: number; bottom: number } | null, boolean]>([
    ['in a turn wholly above the view', { top: -3000, bottom: 900 }, true],
    ['in a turn ending at the top of the view', { top: -3000, bottom: 1000 }, true],
    ['in the turn the view starts in', { top: -3000, bottom: 1400 }, false],
    ['in a turn below the top', { top: 1200, bottom: 4000 }, false],
    ['outside any turn', null, false],
  ])('an answer %s leaves holding the place to the thread: %s', (_, turnBox, above) => {
    const host = document.createElement('div');
    const answerEl = document.createElement('div');
    if (turnBox) {
      const turn = document.createElement('section');
      turn.dataset.testid = 'turn';
      turn.getBoundingClientRect = () => ({ ...new DOMRect(0, turnBox.top, 600, turnBox.bottom - turnBox.top), bottom: turnBox.bottom }) as DOMRect;
      turn.appendChild(answerEl);
      host.appendChild(turn);
    } else host.appendChild(answerEl);
    expect(inTurnAbove(answerEl, 1000)).toBe(above);
  });

  it("holds the place itself in a scroller that turns the engine's anchoring off", () => {
    const supports = CSS.supports;
    CSS.supports = () => true;
    try {
      const scroller = document.createElement('div');
      document.body.appendChild(scroller);
      expect(engineAnchors(scroller)).toBe(true);
      scroller.style.setProperty('overflow-anchor', 'none');
      expect(engineAnchors(scroller)).toBe(false);
      scroller.remove();
    } finally {
      CSS.supports = supports;
    }
  });

  it('estimates taller boxes for longer text and narrower columns', () => {
    const para = 'word '.repeat(400);
    expect(estimateHeight([para], 700)).toBeGreaterThan(estimateHeight([para.slice(0, 500)], 700));
    expect(estimateHeight([para], 350)).toBeGreaterThan(estimateHeight([para], 700));
    expect(estimateHeight([para, para], 700)).toBeGreaterThan(2 * estimateHeight([para], 700));
  });
});

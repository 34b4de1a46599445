import { fireEvent, render, waitFor } from '@testing-library/react';
import { Lexer } from 'marked';
import { afterEach, beforeAll, expect, it, vi } from 'vitest';
import { I18nContext } from '../locales/I18nContext';
import { catalogs, makeTranslate } from '../locales/i18n';
import { fileForLanguage } from './codeHighlight';
import { Markdown } from './Markdown';
import { PIECES_PER_TASK } from './MarkdownBody';
import { PARSE_PIECE } from './streamBlocks';

// The renderer is a lazy chunk: load it once so the tests see it rendered.
beforeAll(async () => {
  await import('./MarkdownBody');
}, 60_000);
const wait = { timeout: 20_000 };

it('links only http, https and mailto addresses; others stay plain text', { timeout: 30_000 }, async () => {
  const { container } = render(<Markdown text={'[a](https://example.com/x) [b](mailto:me@example.com) [c](javascript:alert(1)) [d](data:text/html,x) [e](file:///etc/passwd)'} />);
  await waitFor(() => expect(container.querySelector('a')).not.toBeNull(), wait);
  const hrefs = Array.from(container.querySelectorAll('a')).map((a) => a.getAttribute('href'));
  expect(hrefs).toEqual(['https://example.com/x', 'mailto:me@example.com']);
  expect(container.textContent).toContain('c');
  expect(container.innerHTML).not.toContain('javascript:');
});

it('drops scripts and event handlers from raw HTML in an answer', { timeout: 30_000 }, async () => {
  const { container } = render(<Markdown text={'<b>bold</b> <img src="x" onerror="alert(1)"> <script>alert(2)</script> <a href="javascript:alert(3)">link</a>'} />);
  await waitFor(() => expect(container.querySelector('b')).not.toBeNull(), wait);
  expect(container.querySelector('script')).toBeNull();
  expect(container.innerHTML).not.toMatch(/onerror|javascript:|alert/);
});

it('renders unfinished Markdown while streaming', { timeout: 30_000 }, async () => {
  const { container } = render(<Markdown text={'Some **bold'} streaming />);
  await waitFor(() => expect(container.querySelector('[data-streamdown=strong]')).not.toBeNull(), wait);
  expect(container.querySelector('[data-streamdown=strong]')?.textContent).toBe('bold');
});

it('renders finished text out of view as plain text until it comes near', { timeout: 30_000 }, async () => {
  const seen: Array<(entries: Array<{ target: Element; isIntersecting: boolean }>) => void> = [];
  const targets: Element[] = [];
  class FakeObserver {
    constructor(cb: (entries: Array<{ target: Element; isIntersecting: boolean }>) => void) {
      seen.push(cb);
    }
    observe(el: Element) {
      targets.push(el);
    }
    unobserve() {}
    disconnect() {}
  }
  const real = globalThis.IntersectionObserver;
  globalThis.IntersectionObserver = FakeObserver as unknown as typeof IntersectionObserver;
  try {
    const { container } = render(<Markdown text={'far **away**'} />);
    expect(container.querySelector('[data-streamdown=strong]')).toBeNull();
    expect(container.textContent).toBe('far **away**');
    await waitFor(() => expect(targets.length).toBe(1));
    seen[0]([{ target: targets[0], isIntersecting: true }]);
    await waitFor(() => expect(container.querySelector('[data-streamdown=strong]')?.textContent).toBe('away'), wait);
  } finally {
    globalThis.IntersectionObserver = real;
  }
});

it('paces streaming updates but shows the whole text once the stream ends', { timeout: 30_000 }, async () => {
  const { container, rerender } = render(<Markdown text={'one'} streaming />);
  await waitFor(() => expect(container.querySelector('p')).not.toBeNull(), wait);
  let text = 'one';
  for (let i = 0; i < 50; i++) {
    text += ` w${i}`;
    rerender(<Markdown text={text} streaming />);
  }
  await waitFor(() => expect(container.textContent).toContain('w49'), wait);
  rerender(<Markdown text={text + ' **end**'} streaming={false} />);
  expect(container.textContent).toContain('w49 end');
  await waitFor(() => expect(container.querySelector('[data-streamdown=strong]')?.textContent).toBe('end'), wait);
});

// Cost per update must not grow with the answer: the text the Markdown lexer
// is given on each update stays about one block long.
// A spy left behind by a case that timed out must not wrap the next case's.
afterEach(() => vi.restoreAllMocks());

// Each case streams well past the 6,000-character bound a whole-answer parse
// would cross; the sections (a table and highlighted code each) are the
// costlier ones to render, so they stream less.
it.each([
  ['sections', 12_000, (i: number) => `## Part ${i}\n\nSome **bold ${i}** text.\n\n| a | b |\n|---|---|\n| ${i} | x |\n\n\`\`\`ts\nconst v = ${i};\n\`\`\`\n\n`],
  ['one paragraph', 30_000, (i: number) => `sentence ${i} with *some* words and \`code\` in it. `],
])('while %s stream, each update parses only the block being written, and the whole answer shows at the end', { timeout: 180_000 }, async (_, size, chunk) => {
  const lexed: number[] = [];
  const proto = Lexer.prototype as unknown as { blockTokens: (this: Lexer, src: string, ...rest: unknown[]) => unknown };
  const real = proto.blockTokens;
  const spy = vi.spyOn(proto, 'blockTokens').mockImplementation(function (this: Lexer, src: string, ...rest: unknown[]) {
    lexed.push(src.length);
    return real.call(this, src, ...rest);
  });
  try {
    let text = '';
    const { container, rerender } = render(<Markdown text={text} streaming />);
    let i = 0;
    for (; text.length < size; i++) {
      text += chunk(i);
      rerender(<Markdown text={text} streaming />);
      if (i % 25 === 0) await waitFor(() => expect(container.textContent).toContain(`${i} `), wait);
    }
    // Caught up, one more update parses the open block and the new text only.
    await waitFor(() => expect(container.textContent).toContain(`${i - 1} `), wait);
    lexed.length = 0;
    text += chunk(9999);
    rerender(<Markdown text={text} streaming />);
    await waitFor(() => expect(lexed.length).toBeGreaterThan(0), wait);
    expect(Math.max(...lexed)).toBeLessThan(6000);
    rerender(<Markdown text={text} streaming={false} />);
    await waitFor(() => expect(container.textContent).toContain('9999'), wait);
  } finally {
    spy.mockRestore();
  }
});

it('refused links and images are their plain text, and nothing the renderer adds is English under zh-CN', { timeout: 30_000 }, async () => {
  const zh = makeTranslate(catalogs['zh-CN'], catalogs.en);
  const text = [
    '[链接](javascript:alert(1)) 和 ![图](javascript:alert(2)) 以及 [电话](tel:123) 还有 ![坏图](https://127.0.0.1:9/x.png)',
    '',
    '```',
    '代码',
    '```',
    '',
    '| 甲 | 乙 |',
    '| --- | --- |',
    '| 一 | 二 |',
  ].join('\n');
  const { container } = render(
    <I18nContext.Provider value={zh}>
      <Markdown text={text} />
    </I18nContext.Provider>,
  );
  await waitFor(() => expect(container.querySelector('[data-streamdown=code-block]')).not.toBeNull(), wait);
  // The remote image waits for a click; loaded, it fails and leaves its description.
  expect(container.querySelector('[data-testid=remote-image] button')?.textContent).toBe('加载图片');
  fireEvent.click(container.querySelector('[data-testid=remote-image] button')!);
  const img = container.querySelector('img');
  expect(img?.getAttribute('src')).toBe('https://127.0.0.1:9/x.png');
  fireEvent.error(img!);
  await waitFor(() => expect(container.querySelector('img')).toBeNull());
  expect(container.querySelector('a')).toBeNull();
  expect(container.querySelector('[data-streamdown=paragraph], p')?.textContent).toBe('链接 和 图 以及 电话 还有 坏图');
  // Every text and label the reader can meet, beyond the message's own words.
  const labels = Array.from(container.querySelectorAll('*')).flatMap((el) => ['title', 'aria-label', 'alt', 'data-tip', 'placeholder'].map((a) => el.getAttribute(a)).filter((v): v is string => !!v));
  expect(labels).toContain('复制');
  expect([container.textContent, ...labels].filter((s) => /[A-Za-z]{2,}/.test(s!))).toEqual([]);
});

it('fetches no image of another site until the reader asks, once per image', { timeout: 30_000 }, async () => {
  const remote = ['http://127.0.0.1:9/pixel.png?data=secret', 'https://example.com/a.png', '/v1/c.png'];
  const text = remote.map((u, i) => `![remote ${i}](${u})`).join('\n\n');
  const { container } = render(<Markdown text={text} />);
  await waitFor(() => expect(container.querySelectorAll('[data-testid=remote-image]')).toHaveLength(remote.length), wait);
  const srcs = () => Array.from(container.querySelectorAll('img')).map((i) => i.getAttribute('src'));
  expect(srcs()).toEqual([]);
  const boxes = Array.from(container.querySelectorAll('[data-testid=remote-image]'));
  boxes.forEach((box, i) => {
    expect(box.textContent).toContain(`remote ${i}`);
    expect(box.textContent).toContain(remote[i]);
  });
  fireEvent.click(boxes[0].querySelector('button')!);
  expect(srcs()).toEqual([remote[0]]);
  expect(container.querySelectorAll('[data-testid=remote-image]')).toHaveLength(remote.length - 1);
});

it.each([
  ['en', 'Footnotes'],
  ['zh-CN', '脚注'],
] as const)("footnote references are links to their notes, and the notes heading is in the reader's language (%s)", { timeout: 30_000 }, async (locale, heading) => {
  const t = makeTranslate(catalogs[locale], catalogs.en);
  const { container } = render(
    <I18nContext.Provider value={t}>
      <Markdown text={'A claim[^1] and another[^2].\n\n[^1]: The first source.\n[^2]: The second source.'} />
    </I18nContext.Provider>,
  );
  await waitFor(() => expect(container.querySelector('section')).not.toBeNull(), wait);
  const refs = Array.from(container.querySelectorAll('sup a')).map((a) => a.getAttribute('href'));
  expect(refs).toEqual(['#user-content-fn-1', '#user-content-fn-2']);
  expect(container.querySelector('section h2')?.textContent).toBe(heading);
  const back = Array.from(container.querySelectorAll('section a')).map((a) => a.getAttribute('href'));
  expect(back).toEqual(['#user-content-fnref-1', '#user-content-fnref-2']);
});

it('highlights fenced code by language with the editor highlighter; unknown languages stay plain', { timeout: 30_000 }, async () => {
  const { container } = render(<Markdown text={'```ts\nconst x = "a"; // note\n```\n\n```brainfuck\n+++.\n```'} />);
  await waitFor(() => expect(container.querySelector('[data-language=ts] .pm-hl-kw')).not.toBeNull(), wait);
  const ts = container.querySelector('[data-language=ts] code')!;
  const classes = new Set(Array.from(ts.querySelectorAll('[class^=pm-hl-]')).map((el) => el.className));
  expect(classes).toEqual(new Set(['pm-hl-kw', 'pm-hl-str', 'pm-hl-cmt']));
  expect(ts.textContent).toBe('const x = "a"; // note');
  expect(container.querySelector('[data-language=brainfuck] [class^=pm-hl-]')).toBeNull();
});

it('highlights shell fences', { timeout: 30_000 }, async () => {
  const { container } = render(<Markdown text={'```bash\nexport NAME="x" # set it\necho $NAME\n```'} />);
  await waitFor(() => expect(container.querySelector('[data-language=bash] .pm-hl-str')).not.toBeNull(), wait);
  const classes = new Set(Array.from(container.querySelectorAll('[data-language=bash] [class^=pm-hl-]')).map((el) => el.className));
  expect(classes.has('pm-hl-cmt')).toBe(true);
  const lines = Array.from(container.querySelector('[data-language=bash] code')!.children).map((l) => l.textContent);
  expect(lines).toEqual(['export NAME="x" # set it', 'echo $NAME']);
});

it.each<[string, string | null]>([
  ['ts', 'snippet.ts'],
  ['TypeScript', 'snippet.ts'],
  ['tsx', 'snippet.tsx'],
  ['js', 'snippet.js'],
  ['javascript', 'snippet.js'],
  ['node', 'snippet.js'],
  ['py', 'snippet.py'],
  ['Python', 'snippet.py'],
  ['python3', 'snippet.py'],
  ['c++', 'snippet.c'],
  ['cpp', 'snippet.c'],
  ['golang', 'snippet.go'],
  ['rs', 'snippet.rs'],
  ['yml', 'snippet.yaml'],
  ['html', 'snippet.html'],
  ['json', 'snippet.json'],
  [' SQL ', 'snippet.sql'],
  ['bash', 'snippet.sh'],
  ['sh', 'snippet.sh'],
  ['shell', 'snippet.sh'],
  ['zsh', 'snippet.sh'],
  ['console', 'snippet.sh'],
  ['', null],
  ['text', null],
  ['mermaid', null],
])('fence language %j highlights as %s', (lang, want) => {
  expect(fileForLanguage(lang)).toBe(want);
});

it('renders a large finished text a part at a time, its plain text until then', { timeout: 60_000 }, async () => {
  // Nothing comes into view: the parts are rendered while the page is idle.
  class FarObserver {
    observe() {}
    unobserve() {}
    disconnect() {}
  }
  const real = globalThis.IntersectionObserver;
  globalThis.IntersectionObserver = FarObserver as unknown as typeof IntersectionObserver;
  try {
    const paragraphs = Array.from({ length: 1500 }, (_, i) => `Paragraph ${i} with a **bold ${i}** word among plain ones of the answer.`);
    const text = paragraphs.join('\n\n');
    expect(text.length).toBeGreaterThan(64 * 1024);
    const { container } = render(<Markdown text={text} streaming />);
    await waitFor(() => expect(container.querySelector('[data-streamdown=strong]')?.textContent).toBe('bold 0'), wait);
    // Not all at once: the later paragraphs show as plain text first.
    expect(container.querySelectorAll('[data-streamdown=strong]').length).toBeLessThan(paragraphs.length);
    expect(container.textContent).toContain('a **bold 700** word');
    await waitFor(() => expect(container.querySelectorAll('[data-streamdown=strong]').length).toBe(paragraphs.length), { timeout: 50_000 });
    expect(container.textContent).not.toContain('**');
    expect(container.textContent).toContain('Paragraph 1499 with a bold 1499 word');
  } finally {
    globalThis.IntersectionObserver = real;
  }
});

// A long answer that arrives whole (opened from the history, or the end of a
// stream the page had not caught up with) is parsed a part at a time, one
// part per task, its rest shown plain meanwhile: no task parses all of it.
it.each([
  ['opened whole', false],
  ['finished after a stream that had shown only its start', true],
])('a long answer %s is parsed a part per task and then shows whole', { timeout: 120_000 }, async (_, streamed) => {
  class FarObserver {
    observe() {}
    unobserve() {}
    disconnect() {}
  }
  const real = globalThis.IntersectionObserver;
  globalThis.IntersectionObserver = FarObserver as unknown as typeof IntersectionObserver;
  // Characters lexed per task: a task ends when its code has run and its microtasks come.
  const perTask: number[] = [];
  let inTask = false;
  const proto = Lexer.prototype as unknown as { blockTokens: (this: Lexer, src: string, ...rest: unknown[]) => unknown };
  const lex = proto.blockTokens;
  const spy = vi.spyOn(proto, 'blockTokens').mockImplementation(function (this: Lexer, src: string, ...rest: unknown[]) {
    if (!inTask) {
      inTask = true;
      perTask.push(0);
      queueMicrotask(() => (inTask = false));
    }
    perTask[perTask.length - 1] += src.length;
    return lex.call(this, src, ...rest);
  });
  try {
    let text = '';
    for (let i = 0; text.length < 1 << 19; i++) text += `Paragraph ${i} with a **bold ${i}** word among plain ones of the answer.\n\n`;
    text += 'The **end**.';
    const view = streamed ? render(<Markdown text={text.slice(0, 3000)} streaming />) : null;
    if (view) await waitFor(() => expect(view.container.querySelector('[data-streamdown=strong]')).not.toBeNull(), wait);
    perTask.length = 0;
    const { container } = view ? (view.rerender(<Markdown text={text} />), view) : render(<Markdown text={text} />);
    // Until it is parsed, what is not shows as it is.
    expect(container.textContent).toContain('The **end**.');
    await waitFor(() => expect([...container.querySelectorAll('[data-streamdown=strong]')].pop()?.textContent).toBe('end'), { timeout: 100_000 });
    expect(container.querySelector('[data-testid=unparsed]')).toBeNull();
    expect(perTask.length).toBeGreaterThan(text.length / ((PIECES_PER_TASK + 1) * PARSE_PIECE));
    expect(Math.max(...perTask)).toBeLessThan((PIECES_PER_TASK + 2) * PARSE_PIECE);
  } finally {
    spy.mockRestore();
    globalThis.IntersectionObserver = real;
  }
});

import { parseMarkdownIntoBlocks } from 'streamdown';
import { describe, expect, it } from 'vitest';
import { advance, CUT_AT, finish, PARSE_PIECE, parseInPieces, settledCut, type StreamBlock, type StreamSplit } from './streamBlocks';

const section = (i: number) =>
  [
    `## Step ${i}`,
    '',
    `The header reads its title from **the record ${i}**, see [notes](https://example.com/${i}).`,
    '',
    '- one',
    '- two',
    '',
    '| a | b |',
    '|---|---|',
    `| ${i} | x |`,
    '',
    '```ts',
    `const v${i} = 1;`,
    '',
    'call();',
    '```',
    '',
    '',
  ].join('\n');
const DOC = Array.from({ length: 60 }, (_, i) => section(i)).join('');
const PARA = Array.from({ length: 1500 }, (_, i) => `word${i} \`co de\` *st ar* [li nk](u) ~~x y~~`).join(' ');

describe('splitting streaming Markdown', () => {
  it.each([
    ['sections, 7 characters at a time', DOC, 7],
    ['sections, 300 at a time', DOC, 300],
    ['one long paragraph, 9 at a time', PARA, 9],
    ['one long paragraph, 500 at a time', PARA, 500],
  ])('%s: finished blocks never change, the text is always whole, and each step parses only the open block', { timeout: 60_000 }, (_, text, step) => {
    let s: StreamSplit | null = null;
    let changed = 0;
    let whole = 0;
    let parsed = 0;
    const parse = (t: string) => {
      parsed = Math.max(parsed, t.length);
      return parseMarkdownIntoBlocks(t);
    };
    for (let n = step; n < text.length + step; n += step) {
      const shown = text.slice(0, n);
      const before: readonly StreamBlock[] = s?.done ?? [];
      s = advance(s, shown, parse);
      // Counted rather than asserted per step: thousands of steps.
      for (let i = 0; i < before.length; i++) if (s.done[i] !== before[i]) changed++;
      if (s.prefix + s.open.text !== shown || s.prefix.length !== s.open.key) whole++;
    }
    expect(changed).toBe(0);
    expect(whole).toBe(0);
    expect(s!.done.map((b) => b.text).join('')).toBe(s!.prefix);
    expect(s!.done.length).toBeGreaterThan(10);
    expect(parsed).toBeLessThan(CUT_AT + 2 * step + 600);
    // Finished, the pieces of a paragraph stay one run.
    const blocks = finish(s, text, parseMarkdownIntoBlocks);
    expect(blocks.map((b) => b.text).join('')).toBe(text);
    expect(blocks.filter((b) => !b.joins)).toHaveLength(text === PARA ? 1 : blocks.length);
  });

  it.each([
    ['a b c', 5, 4],
    ['one `two three` four', 20, 16],
    ['a *b c* d e', 11, 10],
    ['a *b c d e', 11, 0],
    ['a [b c](x) d', 12, 11],
    ['a ~~b c~~ d', 11, 10],
    ['a _b c_ d', 9, 8],
    ['a_b c_d e', 9, 8],
    ['a _b c d', 8, 0],
    ['a \\* b c', 8, 7],
    ['a - 1. b', 6, 0],
    ['`open code', 10, 0],
  ])('a paragraph %j is cut before %i only where nothing is open: at %i', (text, limit, want) => {
    expect(settledCut(text, limit)).toBe(want);
  });

  it('starts again when the text is not a continuation', () => {
    const s = advance(null, 'one\n\ntwo\n\nthree', parseMarkdownIntoBlocks);
    expect(s.done.map((b) => b.text)).toEqual(['one\n\n', 'two\n\n']);
    const t = advance(s, 'other\n\nthree', parseMarkdownIntoBlocks);
    expect(t.done.map((b) => b.text)).toEqual(['other\n\n']);
    expect(t.open.text).toBe('three');
  });
});

describe('advancing a piece at a time', () => {
  const long = Array.from({ length: 2000 }, (_, i) => section(i)).join('') + PARA.slice(0, 3000);
  it.each([
    ['opened whole', ''],
    ['after a stream that had shown its start', long.slice(0, 5000)],
  ])('%s: the blocks and the open paragraph are those of one call', { timeout: 60_000 }, (_, start) => {
    const from = start ? advance(null, start, parseMarkdownIntoBlocks) : null;
    const whole = advance(from, long, parseMarkdownIntoBlocks);
    let s = from;
    let calls = 0;
    let longest = 0;
    const parse = (t: string) => ((longest = Math.max(longest, t.length)), parseMarkdownIntoBlocks(t));
    do {
      s = advance(s, long, parse, () => false);
      calls++;
      if (s.rest !== undefined) expect(s.prefix + s.rest).toBe(long);
    } while (s.rest);
    expect(calls).toBeGreaterThan(long.length / (2 * PARSE_PIECE));
    expect(longest).toBeLessThan(2 * PARSE_PIECE);
    expect(s.done).toEqual(whole.done);
    expect(s.open).toEqual(whole.open);
  });
});

describe('parseInPieces', () => {
  const paragraph = (i: number) => `Paragraph ${i} of the answer with **bold** words.\n\n`;
  it.each<[string, string]>([
    ['paragraphs', Array.from({ length: 2000 }, (_, i) => paragraph(i)).join('')],
    ['a long fence with blank lines inside', paragraph(0).repeat(300) + '```\n' + 'code\n\n'.repeat(5000) + '```\n\n' + paragraph(1).repeat(300)],
    ['list items after blank lines', ('- item\n\n  more of it\n\n' + paragraph(2)).repeat(800)],
    ['loose lists longer than a piece', ('- item\n\n'.repeat(700) + '1. first\n\n2) second\n\n'.repeat(300) + paragraph(3).repeat(3)).repeat(10)],
  ])('gives the blocks of one parse: %s', (_name, text) => {
    expect(text.length).toBeGreaterThan(PARSE_PIECE);
    const pieces: string[] = [];
    const got = parseInPieces(text, (t) => (pieces.push(t), parseMarkdownIntoBlocks(t)));
    expect(got).toEqual(parseMarkdownIntoBlocks(text));
    expect(pieces.length).toBeGreaterThan(1);
    expect(Math.max(...pieces.map((p) => p.length))).toBeLessThan(text.length);
  });
});

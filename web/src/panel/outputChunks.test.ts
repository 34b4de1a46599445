import { describe, expect, it } from 'vitest';
import { CHUNK_CHARS, CHUNK_LINES, chunkOutput, chunkText, type Chunks } from './outputChunks';

const all = (c: Chunks) => c.starts.map((_, k) => chunkText(c, k));
const lines = (n: number, from = 0) => Array.from({ length: n }, (_, i) => `line ${from + i}\n`).join('');

describe('command output in chunks', () => {
  it.each([
    ['empty', '', 1],
    ['a few lines', lines(5), 1],
    ['exactly one chunk of lines', lines(CHUNK_LINES), 1],
    ['one line over', lines(CHUNK_LINES + 1), 2],
    ['about 1 MB of lines', lines(80_000), Math.ceil(80_000 / CHUNK_LINES)],
    ['one line of 100,000 characters', 'x'.repeat(100_000), Math.ceil(100_000 / CHUNK_CHARS)],
    ['progress bars with bare CRs', '\r10%'.repeat(30_000), Math.ceil(120_000 / CHUNK_CHARS)],
  ])('%s: chunks that join to the text, none too long', (_name, text, count) => {
    const c = chunkOutput(text);
    expect(all(c).join('')).toBe(text);
    expect(c.starts.length).toBe(count);
    for (const part of all(c)) {
      expect(part.length).toBeLessThanOrEqual(CHUNK_CHARS);
      expect(part.split('\n').length - 1).toBeLessThanOrEqual(CHUNK_LINES);
    }
  });

  it('output that grows keeps its earlier chunks and gives the same cuts as cutting it whole', () => {
    let text = '';
    let c = chunkOutput(text);
    for (let step = 0; step < 300; step++) {
      const before = all(c).slice(0, -1);
      text += lines(37, step * 37) + (step % 7 === 0 ? 'no newline yet ' : '');
      c = chunkOutput(text, c);
      expect(all(c).slice(0, before.length)).toEqual(before);
      expect(c.starts).toEqual(chunkOutput(text).starts);
    }
    // An output that was replaced, not extended, is cut again from the start.
    expect(chunkOutput('other\n', c).starts).toEqual([0]);
  });
});

// Streaming text split into the blocks that are finished (parsed and rendered
// once, then kept) and the one still being written, so that the work per
// update does not grow with the answer: each update parses only the text
// after the last finished block.
//
// A single paragraph can be the whole answer, and its cost grows faster than
// its length; once it is long, its settled part is cut off at a space where
// no inline mark (code, emphasis, link) is left open, and the pieces are
// shown inline as one paragraph, also after the stream ends.

/** A block of the answer: `key` is where it starts in the text; `joins` continues the previous block's paragraph inline. */
export interface StreamBlock {
  key: number;
  text: string;
  joins: boolean;
}

export interface StreamSplit {
  /** Finished blocks, in order. */
  done: StreamBlock[];
  /** The text of the finished blocks (the text always starts with it). */
  prefix: string;
  /** The block being written (the rest of the text), possibly empty. */
  open: StreamBlock;
  /** Text after the finished blocks not parsed yet (`open` is then empty): `advance` was told to stop. */
  rest?: string;
}

/** Splits Markdown into top-level blocks whose concatenation is the input. */
export type BlockParser = (text: string) => string[];

/** An open paragraph longer than this is cut, keeping at least `KEEP_OPEN` characters open. */
export const CUT_AT = 2048;
const KEEP_OPEN = 512;

const empty = (): StreamSplit => ({ done: [], prefix: '', open: { key: 0, text: '', joins: false } });

/**
 * The split of `text`, reusing what `prev` already finished when the text
 * only grew. Long new text is parsed a piece at a time (see `parseInPieces`);
 * `more` is asked before each piece after the first, and when it says no,
 * the text from there on is left as `rest` for a later call to go on with.
 */
export function advance(prev: StreamSplit | null, text: string, parse: BlockParser, more: (parsed: number) => boolean = () => true): StreamSplit {
  const base = prev && text.startsWith(prev.prefix) ? prev : empty();
  let { prefix } = base;
  let joins = base.open.joins;
  let done = base.done;
  // Whole pieces first: each ends where a block ends, so all its blocks are finished.
  for (let end, n = 0; (end = pieceEnd(text, prefix.length)) > 0; n++) {
    if (n > 0 && !more(n)) return { done, prefix, open: { key: prefix.length, text: '', joins }, rest: text.slice(prefix.length) };
    const piece = text.slice(prefix.length, end);
    const blocks = parse(piece);
    if (blocks.join('') !== piece) break;
    if (done === base.done) done = done.slice();
    for (const b of blocks) {
      done.push({ key: prefix.length, text: b, joins });
      prefix = text.slice(0, prefix.length + b.length);
      joins = false;
    }
  }
  const tail = text.slice(prefix.length);
  const blocks = tail ? parse(tail) : [];
  // A parser that rewrote the text (line endings, say) gives no safe
  // boundaries: everything after the finished blocks stays open.
  if (blocks.length < 2 || blocks.join('') !== tail) return finishOpen({ done, prefix, open: { key: prefix.length, text: tail, joins } });
  if (done === base.done) done = done.slice();
  for (const b of blocks.slice(0, -1)) {
    done.push({ key: prefix.length, text: b, joins });
    prefix += b;
    joins = false;
  }
  return finishOpen({ done, prefix, open: { key: prefix.length, text: blocks[blocks.length - 1], joins } });
}

/** Cuts a long open paragraph's settled part off as a finished piece. */
function finishOpen(s: StreamSplit): StreamSplit {
  const { open } = s;
  if (open.text.length <= CUT_AT || !isParagraph(open.text)) return s;
  const cut = settledCut(open.text, open.text.length - KEEP_OPEN);
  if (cut <= 0) return s;
  const piece = open.text.slice(0, cut);
  return {
    done: [...s.done, { key: open.key, text: piece, joins: open.joins }],
    prefix: s.prefix + piece,
    open: { key: open.key + cut, text: open.text.slice(cut), joins: true },
  };
}

// Plain prose: no line of it starts a heading, quote, list, table, fence or
// HTML, and no line underlines it into a heading.
const BLOCK_LINE = /^ {0,3}(?:[#>|`~<=]|[-*+_](?:\s|$)|\d{1,9}[.)](?:\s|$))|^ {4}|^\t/m;
function isParagraph(text: string): boolean {
  return !BLOCK_LINE.test(text) && !text.includes('\n\n') && !text.includes('[^');
}

// The rest after a cut must read as more of the same paragraph: it starts with a letter.
const LETTER = /\p{L}/u;
const WORD = /[\p{L}\p{N}]/u;

/**
 * The last place before `limit` that follows a space, comes before a letter
 * and leaves no code span, emphasis, strike-through or link bracket open (0
 * when there is none).
 */
export function settledCut(text: string, limit: number): number {
  let ticks = 0;
  let stars = 0;
  let tildes = 0;
  let unders = 0;
  let brackets = 0;
  let cut = 0;
  for (let i = 0; i < limit; i++) {
    const c = text.charCodeAt(i);
    if (c === 0x5c /* \ */) {
      i++;
      continue;
    }
    if (c === 0x60 /* ` */) ticks++;
    else if (ticks % 2) continue;
    else if (c === 0x2a /* * */) stars++;
    else if (c === 0x7e /* ~ */) tildes++;
    else if (c === 0x5f /* _ */ && !(WORD.test(text[i - 1] ?? '') && WORD.test(text[i + 1] ?? ''))) unders++;
    else if (c === 0x5b /* [ */) brackets++;
    else if (c === 0x5d /* ] */) brackets = Math.max(0, brackets - 1);
    else if ((c === 0x20 || c === 0x0a) && stars % 2 === 0 && tildes % 2 === 0 && unders % 2 === 0 && brackets === 0 && LETTER.test(text[i + 1] ?? '')) cut = i + 1;
  }
  return cut;
}

/** All blocks of a finished text whose start was split while it streamed. */
export function finish(prev: StreamSplit | null, text: string, parse: BlockParser): StreamBlock[] {
  const s = advance(prev, text, parse);
  return s.open.text ? [...s.done, s.open] : s.done;
}

/** Text longer than this goes to the block parser in pieces. */
export const PARSE_PIECE = 4 * 1024;

const FENCE = /^ {0,3}(`{3,}|~{3,})/;
// A list goes on over a blank line when an item follows.
const LIST_ITEM = /^(?:[-*+]|\d{1,9}[.)])(?:[ \t]|$)/;

/**
 * Splits long text for `parse` into pieces that end at a blank line outside
 * any fenced code block, parses each on its own and joins their blocks. The
 * block parser's patterns take time that grows with all of the text after
 * the place they are tried at in some engines (WebKit's among them), so one
 * parse of megabytes would take minutes; a blank line outside a fence ends
 * a block (unless a list item follows), so the pieces give the same blocks.
 */
export function parseInPieces(text: string, parse: BlockParser): string[] {
  if (text.length <= PARSE_PIECE) return parse(text);
  const out: string[] = [];
  let start = 0;
  for (let end; (end = pieceEnd(text, start)) > 0; start = end) out.push(...parse(text.slice(start, end)));
  if (start < text.length) out.push(...parse(text.slice(start)));
  return out;
}

/** Where the piece of `text` from `start` (a block's start) ends for `parseInPieces`: 0 when the rest is one piece. */
function pieceEnd(text: string, start: number): number {
  if (text.length - start <= PARSE_PIECE) return 0;
  let fence = '';
  let at = start;
  while (at < text.length) {
    const nl = text.indexOf('\n', at);
    const end = nl < 0 ? text.length : nl + 1;
    const line = text.slice(at, end);
    const m = FENCE.exec(line);
    if (m) {
      if (!fence) fence = m[1];
      else if (m[1][0] === fence[0] && m[1].length >= fence.length && !line.slice(m[0].length).trim()) fence = '';
    }
    at = end;
    if (!fence && at - start >= PARSE_PIECE && line.trim() === '' && at < text.length && text[at] !== '\n' && text[at] !== ' ' && text[at] !== '\t' && !LIST_ITEM.test(text.slice(at, at + 12)))
      return at;
  }
  return 0;
}

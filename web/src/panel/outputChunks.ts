// A command's output cut into chunks of whole lines (at most 200 lines or
// 16 KiB each), so that the page draws and lays out only the chunks near
// the view, and output that grows redraws only its last chunk. The cuts
// depend only on the text before them: a longer output keeps every earlier
// chunk as it was.

export const CHUNK_LINES = 200;
export const CHUNK_CHARS = 16 * 1024;

export interface Chunks {
  /** The text the chunks cover. */
  text: string;
  /** Where each chunk starts. */
  starts: number[];
}

/**
 * The chunks of `text`; with `prev` (the chunks of an earlier text that
 * `text` extends), only the part from the last earlier chunk on is cut again.
 */
export function chunkOutput(text: string, prev?: Chunks): Chunks {
  let starts: number[] = [0];
  if (prev && prev.starts.length > 0 && text.length >= prev.text.length && text.startsWith(prev.text)) starts = prev.starts.slice();
  let from = starts[starts.length - 1];
  let lines = 0;
  for (let i = from; i < text.length; i++) {
    const end = text.charCodeAt(i) === 10;
    if (end) lines++;
    if ((end && lines >= CHUNK_LINES) || i + 1 - from >= CHUNK_CHARS) {
      if (i + 1 >= text.length) break;
      from = i + 1;
      starts.push(from);
      lines = 0;
    }
  }
  return { text, starts };
}

/** The text of chunk `k`. */
export function chunkText(c: Chunks, k: number): string {
  return c.text.slice(c.starts[k], k + 1 < c.starts.length ? c.starts[k + 1] : c.text.length);
}

/**
 * Server-sent event frames: cuts a byte stream at blank lines and yields the
 * data text of each frame (its `data:` lines, prefix and leading blanks
 * stripped, joined with "\n"). Comment, `event:` and `id:` lines are ignored.
 */
export class FrameParser {
  private buffer = '';

  /** Appends decoded text and returns the data texts of the frames completed. */
  push(text: string): string[] {
    this.buffer += text.replace(/\r\n/g, '\n');
    const out: string[] = [];
    for (;;) {
      const end = this.buffer.indexOf('\n\n');
      if (end < 0) break;
      const frame = this.buffer.slice(0, end);
      this.buffer = this.buffer.slice(end + 2);
      const data = frame
        .split('\n')
        .filter((l) => l.startsWith('data:'))
        .map((l) => l.slice(5).replace(/^[ \t]+/, ''))
        .join('\n');
      if (data !== '') out.push(data);
    }
    return out;
  }
}

/** Reads a response body frame by frame; the reader's lock is released at the end. */
export async function* readFrames(body: ReadableStream<Uint8Array>): AsyncGenerator<string> {
  const reader = body.getReader();
  const decoder = new TextDecoder('utf-8');
  const parser = new FrameParser();
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      for (const data of parser.push(decoder.decode(value, { stream: true }))) yield data;
    }
    for (const data of parser.push(decoder.decode())) yield data;
  } finally {
    try {
      await reader.cancel();
    } catch {
      // already closed or errored
    }
    reader.releaseLock();
  }
}

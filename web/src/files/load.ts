// Loading a file for the file view: binary and size tests, then UTF-8.
import { isTooLarge } from '../client-core/client-error';

export const TEXT_LIMIT = 1_048_576;
export const BINARY_PROBE = 8192;

export type LoadedFile =
  | {
      kind: 'text';
      text: string;
      lines: number;
      /**
       * The bytes were not valid UTF-8 and the text holds replacement
       * characters: shown, never written back (it would corrupt the file).
       */
      lossy?: boolean;
    }
  | { kind: 'binary' }
  | { kind: 'large' };

/** Lines of a text; a final line break does not start another line. */
export function countLines(text: string): number {
  if (text === '') return 0;
  let n = 1;
  for (let i = text.indexOf('\n'); i >= 0; i = text.indexOf('\n', i + 1)) n++;
  return text.endsWith('\n') ? n - 1 : n;
}

/** A zero byte in the first 8192 bytes: binary (tested before the size); over 1 MiB: large. */
export function classifyBytes(bytes: Uint8Array): LoadedFile {
  const probe = Math.min(bytes.length, BINARY_PROBE);
  for (let i = 0; i < probe; i++) if (bytes[i] === 0) return { kind: 'binary' };
  if (bytes.length > TEXT_LIMIT) return { kind: 'large' };
  // ignoreBOM keeps a byte-order mark in the text, so a save writes it back.
  try {
    const text = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(bytes);
    return { kind: 'text', text, lines: countLines(text) };
  } catch {
    const text = new TextDecoder('utf-8', { ignoreBOM: true }).decode(bytes);
    return { kind: 'text', text, lines: countLines(text), lossy: true };
  }
}

async function bytesOf(blob: Blob): Promise<Uint8Array> {
  if (typeof blob.arrayBuffer === 'function') return new Uint8Array(await blob.arrayBuffer());
  return new Uint8Array(await new Response(blob).arrayBuffer());
}

/** Reads and classifies a file; "too large" errors give kind "large", others are thrown. */
export async function loadFile(read: (id: string, path: string) => Promise<Blob>, threadId: string, path: string): Promise<LoadedFile> {
  let blob: Blob;
  try {
    blob = await read(threadId, path);
  } catch (err) {
    if (isTooLarge(err)) return { kind: 'large' };
    throw err;
  }
  return classifyBytes(await bytesOf(blob));
}

/** Only a whole, exactly decoded text may be written back. */
export function canSave(f: LoadedFile | undefined): f is Extract<LoadedFile, { kind: 'text' }> {
  return !!f && f.kind === 'text' && !f.lossy;
}

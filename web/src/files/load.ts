// Loading a file for the file view: binary and size tests, then UTF-8.
import { errorCode, isTooLarge } from '../client-core/clientError';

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
      /** The hash of the bytes read: which version of the file this is. */
      hash: string;
      /** Text in UTF-16 (told by its byte-order mark): shown, never written back (a save writes UTF-8). */
      utf16?: boolean;
    }
  /** A picture the page can show (PNG, JPEG, GIF or WebP, told by its first bytes). */
  | { kind: 'image'; mime: string; bytes: Uint8Array }
  | { kind: 'binary' }
  | { kind: 'large' }
  /** The file is not there (deleted or moved outside the editor). */
  | { kind: 'missing' };

const BREAKS = /\r\n|\r|\n/g;

/** Lines of a text, each CRLF, CR or LF ending one; a final line break does not start another line. */
export function countLines(text: string): number {
  if (text === '') return 0;
  const breaks = text.match(BREAKS)?.length ?? 0;
  return /[\r\n]$/.test(text) ? breaks : breaks + 1;
}

/**
 * A hash of a file's bytes (two 32-bit FNV-1a style lanes and the length),
 * enough to tell one version of a file from another.
 */
export function hashBytes(bytes: Uint8Array): string {
  let h1 = 0x811c9dc5;
  let h2 = 0x01000193 ^ bytes.length;
  for (let i = 0; i < bytes.length; i++) {
    const b = bytes[i];
    h1 = Math.imul(h1 ^ b, 0x01000193);
    h2 = Math.imul(h2 ^ b, 0x5bd1e995);
    h2 ^= h2 >>> 15;
  }
  return `${bytes.length}:${(h1 >>> 0).toString(16)}${(h2 >>> 0).toString(16).padStart(8, '0')}`;
}

const IMAGES: [string, number[], number?][] = [
  ['image/png', [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]],
  ['image/jpeg', [0xff, 0xd8, 0xff]],
  ['image/gif', [0x47, 0x49, 0x46, 0x38]],
  // "RIFF", a size, then "WEBP".
  ['image/webp', [0x57, 0x45, 0x42, 0x50], 8],
];

function imageType(bytes: Uint8Array): string | undefined {
  for (const [mime, magic, at = 0] of IMAGES) {
    if (at === 8 && !(bytes[0] === 0x52 && bytes[1] === 0x49 && bytes[2] === 0x46 && bytes[3] === 0x46)) continue;
    if (bytes.length >= at + magic.length && magic.every((b, i) => bytes[at + i] === b)) return mime;
  }
  return undefined;
}

/** The UTF-16 text of bytes that start with its byte-order mark, if they decode. */
function utf16Text(bytes: Uint8Array): string | undefined {
  const le = bytes[0] === 0xff && bytes[1] === 0xfe;
  const be = bytes[0] === 0xfe && bytes[1] === 0xff;
  if (!(le || be) || bytes.length % 2 !== 0) return undefined;
  try {
    return new TextDecoder(le ? 'utf-16le' : 'utf-16be', { fatal: true }).decode(bytes);
  } catch {
    return undefined;
  }
}

/**
 * Pictures by their first bytes; text in UTF-16 by its byte-order mark;
 * else a zero byte in the first 8192 bytes: binary (tested before the size);
 * over 1 MiB: large; else UTF-8.
 */
export function classifyBytes(bytes: Uint8Array): LoadedFile {
  const mime = imageType(bytes);
  if (mime) return { kind: 'image', mime, bytes };
  if (bytes.length <= TEXT_LIMIT) {
    const wide = utf16Text(bytes);
    if (wide !== undefined) return { kind: 'text', text: wide, lines: countLines(wide), hash: hashBytes(bytes), utf16: true };
  }
  const probe = Math.min(bytes.length, BINARY_PROBE);
  for (let i = 0; i < probe; i++) if (bytes[i] === 0) return { kind: 'binary' };
  if (bytes.length > TEXT_LIMIT) return { kind: 'large' };
  // ignoreBOM keeps a byte-order mark in the text, so a save writes it back.
  const hash = hashBytes(bytes);
  try {
    const text = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(bytes);
    return { kind: 'text', text, lines: countLines(text), hash };
  } catch {
    const text = new TextDecoder('utf-8', { ignoreBOM: true }).decode(bytes);
    return { kind: 'text', text, lines: countLines(text), lossy: true, hash };
  }
}

async function bytesOf(blob: Blob): Promise<Uint8Array> {
  if (typeof blob.arrayBuffer === 'function') return new Uint8Array(await blob.arrayBuffer());
  return new Uint8Array(await new Response(blob).arrayBuffer());
}

/** Reads and classifies a file; "too large" errors give kind "large", "not found" kind "missing", others are thrown. */
export async function loadFile(read: (id: string, path: string) => Promise<Blob>, threadId: string, path: string): Promise<LoadedFile> {
  let blob: Blob;
  try {
    blob = await read(threadId, path);
  } catch (err) {
    if (isTooLarge(err)) return { kind: 'large' };
    if (errorCode(err) === 'not_found') return { kind: 'missing' };
    throw err;
  }
  return classifyBytes(await bytesOf(blob));
}

/** Only a whole, exactly decoded text may be written back. */
export function canSave(f: LoadedFile | undefined): f is Extract<LoadedFile, { kind: 'text' }> {
  return !!f && f.kind === 'text' && !f.lossy && !f.utf16;
}

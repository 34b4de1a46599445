// Composer rules that need no DOM: modes, attachment checks, send gating,
// and what the composer takes.
import type { Project, TurnInput } from '../client-core';

export type Mode = 'build' | 'plan' | 'ask';
export const MODES: readonly Mode[] = ['build', 'plan', 'ask'];
export const MAX_IMAGES = 8;
export const MAX_IMAGE_BYTES = 10 * 1024 * 1024;
/** The longest message the server takes, in characters (code points) of the trimmed text. */
export const MAX_TEXT_CHARS = 32_000;
/** From this length on the composer shows how many characters are left. */
export const COUNT_FROM = 30_000;
export const ACCEPT = 'image/jpeg,image/png,image/gif,image/webp';
const ACCEPTED = new Set(ACCEPT.split(','));

export const nextMode = (m: Mode): Mode => MODES[(MODES.indexOf(m) + 1) % MODES.length];

/** The error code for a file that cannot be attached, or null when it can. */
export function attachError(file: { type: string; size: number }, attached: number): string | null {
  if (!ACCEPTED.has(file.type)) return 'unsupported_file';
  if (file.size > MAX_IMAGE_BYTES) return 'file_too_large';
  if (attached >= MAX_IMAGES) return 'too_many_images';
  return null;
}

export interface Attachment {
  key: string;
  preview: string;
  id?: string;
}

/** The length the server's limit counts: code points of the trimmed text. */
export function textLength(text: string): number {
  const t = text.trim();
  let n = t.length;
  for (let i = 0; i < t.length; i++) {
    const c = t.charCodeAt(i);
    if (c >= 0xd800 && c <= 0xdbff) n--;
  }
  return n;
}

export function canSend(s: { running: boolean; text: string; images: readonly Attachment[] }): boolean {
  if (s.running) return false;
  if (textLength(s.text) > MAX_TEXT_CHARS) return false;
  if (s.images.some((a) => !a.id)) return false;
  return s.text.trim() !== '' || s.images.some((a) => a.id);
}

/** Whether the page can decode the image: a file can carry an image's signature and still be broken. */
export async function decodable(file: Blob): Promise<boolean> {
  if (typeof createImageBitmap !== 'function') return true;
  try {
    (await createImageBitmap(file)).close();
    return true;
  } catch {
    return false;
  }
}

export interface ComposerProps {
  running: boolean;
  /** Resolves true when the turn started; on false the text and images stay. */
  onSend: (input: TurnInput) => Promise<boolean> | boolean;
  onStop: () => void;
  onError: (code: string) => void;
  autoFocus?: boolean;
  variant: 'thread' | 'home';
  onMemory: () => void;
  mode: Mode;
  onMode: (m: Mode) => void;
  projects?: Project[];
  project?: string;
  onProject?: (id: string | undefined) => void;
}

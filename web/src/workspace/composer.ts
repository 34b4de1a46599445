// Composer rules that need no DOM: modes, attachment checks, send gating.
export type Mode = 'build' | 'plan' | 'ask';
export const MODES: readonly Mode[] = ['build', 'plan', 'ask'];
export const MAX_IMAGES = 8;
export const MAX_IMAGE_BYTES = 10 * 1024 * 1024;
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

export function canSend(s: { running: boolean; text: string; images: readonly Attachment[] }): boolean {
  if (s.running) return false;
  if (s.images.some((a) => !a.id)) return false;
  return s.text.trim() !== '' || s.images.some((a) => a.id);
}

// Deterministic agent pictures: the same name gives the same flower on
// every device.

export interface Tone {
  hi: string;
  base: string;
  lo: string;
}

export const TONES: Tone[] = [
  { hi: '#9cc2ff', base: '#4f8ef7', lo: '#2a5fc4' },
  { hi: '#ff9d97', base: '#ef4f48', lo: '#b52a25' },
  { hi: '#c3b0ff', base: '#8b6cef', lo: '#5b3fc0' },
  { hi: '#86ead0', base: '#25c29c', lo: '#14866b' },
  { hi: '#ffe27a', base: '#f2c21b', lo: '#b08a05' },
  { hi: '#b6ee8c', base: '#68c93a', lo: '#3f8d1c' },
  { hi: '#ffc57f', base: '#f5953a', lo: '#b9621a' },
  { hi: '#ffa8d3', base: '#ea5ba3', lo: '#ad2f70' },
  { hi: '#94dcff', base: '#36b6f2', lo: '#1679b0' },
  { hi: '#d9ccff', base: '#ae98f7', lo: '#7660cc' },
  { hi: '#ffb59e', base: '#f2734f', lo: '#b4472a' },
  { hi: '#9eefe8', base: '#3fd0c4', lo: '#1d8f87' },
];
export const PETAL_COUNTS = [3, 4, 5, 6, 8];
export const CORES = ['none', 'dot', 'eye'] as const;
export const PETAL_SHAPES = [0, 1, 2, 3, 4, 5, 6, 7];
/** Distance of each petal shape from the centre. */
export const PETAL_DISTANCE = [5.4, 5.2, 5.4, 0, 0, 5.6, 0, 6.4];

/** FNV-1a 32 over UTF-16 code units. */
export function fnv1a(text: string): number {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h >>> 0;
}

export interface AvatarLook {
  tone: Tone;
  petals: number;
  shape: number;
  core: (typeof CORES)[number];
}

/** Tone, petal count, petal shape and core, picked in that order from the name's hash. */
export function avatarLook(name: string): AvatarLook {
  let h = fnv1a(name.trim().toLowerCase() || 'agent');
  const pick = <T>(list: readonly T[]): T => {
    const v = list[h % list.length];
    h = Math.imul(h ^ (h >>> 15), 0x85ebca6b) >>> 0;
    return v;
  };
  const tone = pick(TONES);
  const petals = pick(PETAL_COUNTS);
  const shape = pick(PETAL_SHAPES);
  const core = pick(CORES);
  return { tone, petals, shape, core };
}

/** "code-reviewer_2" -> "Code reviewer 2". */
export function displayName(name: string): string {
  const s = name.replace(/[-_]+/g, ' ').trim();
  return s ? s[0].toUpperCase() + s.slice(1) : s;
}

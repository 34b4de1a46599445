// Font lists, the canvas probe for installed fonts and the page's list of
// local fonts.
import useSWR from 'swr';
import { REQUEST_OPTIONS } from '../lib/requests';

export const UI_FONT_CANDIDATES = [
  'Inter',
  'SF Pro Text',
  'SF Pro Display',
  'Helvetica Neue',
  'Helvetica',
  'Segoe UI',
  'Segoe UI Variable Text',
  'Arial',
  'Roboto',
  'Ubuntu',
  'Noto Sans',
  'IBM Plex Sans',
  'Source Sans 3',
  'Verdana',
  'Tahoma',
  'Georgia',
  'Times New Roman',
  'PingFang SC',
  'Hiragino Sans GB',
  'Microsoft YaHei',
  'Microsoft YaHei UI',
  'HarmonyOS Sans SC',
  'MiSans',
  'Noto Sans SC',
  'Source Han Sans SC',
  'LXGW WenKai',
  'Songti SC',
  'SimSun',
  'KaiTi',
];
export const CODE_FONT_CANDIDATES = [
  'JetBrains Mono',
  'Fira Code',
  'Cascadia Code',
  'Cascadia Mono',
  'SF Mono',
  'Menlo',
  'Monaco',
  'Consolas',
  'Source Code Pro',
  'IBM Plex Mono',
  'Ubuntu Mono',
  'Hack',
  'Maple Mono',
  'Sarasa Mono SC',
  'Courier New',
];

const SAMPLE = 'mmmmmmmmmmlli 永和 0O';
const FALLBACKS = ['monospace', 'serif', 'sans-serif'];

/** A font is present when, behind any of the three fallbacks, the width differs. */
export function probeFonts(names: readonly string[]): string[] {
  if (typeof document === 'undefined') return [];
  const ctx = document.createElement('canvas').getContext('2d');
  if (!ctx) return [];
  const width = (font: string) => {
    ctx.font = `72px ${font}`;
    return ctx.measureText(SAMPLE).width;
  };
  const base = FALLBACKS.map(width);
  return names.filter((n) => FALLBACKS.some((f, i) => width(`"${n}", ${f}`) !== base[i]));
}

/** Every family name from the web view's local-font query (none when refused or missing). */
async function queryLocalFonts(): Promise<string[]> {
  const q = (window as unknown as { queryLocalFonts?: () => Promise<{ family: string }[]> }).queryLocalFonts;
  if (!q) return [];
  try {
    return [...new Set((await q()).map((f) => f.family))];
  } catch {
    return [];
  }
}

const canQueryLocalFonts = () => typeof window !== 'undefined' && 'queryLocalFonts' in window;

/**
 * The local fonts, asked once per page (the query may prompt, so only on
 * `query`, from a click) and kept in the page's request cache for every
 * font list; `canQuery` while the page has not asked yet.
 */
export function useLocalFonts() {
  const { data, mutate } = useSWR<string[]>('local-fonts', null, REQUEST_OPTIONS);
  return { fonts: data ?? NONE, canQuery: data === undefined && canQueryLocalFonts(), query: () => void mutate(queryLocalFonts(), { revalidate: false }) };
}
const NONE: string[] = [];

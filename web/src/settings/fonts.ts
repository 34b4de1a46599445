// Font lists and the canvas probe for installed fonts.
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

let loaded: string[] | null = null;
/** Every family name from the web view's local-font query, once per page. */
export async function queryLocalFonts(): Promise<string[]> {
  if (loaded) return loaded;
  const q = (window as unknown as { queryLocalFonts?: () => Promise<{ family: string }[]> }).queryLocalFonts;
  if (!q) return [];
  try {
    loaded = [...new Set((await q()).map((f) => f.family))];
  } catch {
    loaded = [];
  }
  return loaded;
}
export const canQueryLocalFonts = () => typeof window !== 'undefined' && 'queryLocalFonts' in window && loaded === null;

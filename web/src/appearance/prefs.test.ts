import { describe, expect, it } from 'vitest';
import { defaultPrefs, parsePrefs, serializePrefs, type Prefs } from './prefs';

const enc = (v: unknown) => encodeURIComponent(JSON.stringify(v));

describe('preference record parsing', () => {
  it.each<[string, string | null, Prefs]>([
    ['missing value', null, defaultPrefs()],
    ['undecodable text', '%E0%A4%A', defaultPrefs()],
    ['not JSON', enc('x').slice(3), defaultPrefs()],
    ['JSON that is not an object', enc([1, 2]), defaultPrefs()],
    ['unknown theme id, bad mode, bad scale', enc({ theme: 'no-such-theme', mode: 'dim', scale: 95 }), { theme: 'no-such-theme', mode: 'dark', font: 'geist' }],
    ['theme id with capitals', enc({ theme: 'Nord', mode: 'light' }), { theme: 'vercel', mode: 'light', font: 'geist' }],
    ['theme id of 41 characters', enc({ theme: 'a'.repeat(41) }), defaultPrefs()],
    [
      'unicode font names and a code font',
      enc({ font: 'Noto Sans SC', mono: 'JetBrains Mono', scale: 110, mode: 'system' }),
      { theme: 'vercel', mode: 'system', font: 'Noto Sans SC', mono: 'JetBrains Mono', scale: 110 },
    ],
    ['Chinese font name', enc({ font: '霞鹜文楷' }), { ...defaultPrefs(), font: '霞鹜文楷' }],
    ['font with quote or semicolon', enc({ font: 'x";}body{', mono: 'a;b' }), defaultPrefs()],
    ['scale as text', enc({ scale: '110' }), defaultPrefs()],
    [
      'custom colours: upper case kept, short and bad dropped',
      enc({ dark: { accent: '#AABBCC', background: '#abc', foreground: 'red' }, light: { accent: 7 } }),
      { ...defaultPrefs(), dark: { accent: '#AABBCC' } },
    ],
    ['custom colours that are not an object', enc({ light: '#ffffff', dark: ['#000000'] }), defaultPrefs()],
  ])('%s', (_name, stored, want) => {
    expect(parsePrefs(stored)).toEqual(want);
  });

  it('round-trips through its stored form', () => {
    const p: Prefs = { theme: 'nord', mode: 'light', font: 'system', mono: 'system', scale: 90, light: { accent: '#123456' } };
    expect(parsePrefs(serializePrefs(p))).toEqual(p);
  });
});

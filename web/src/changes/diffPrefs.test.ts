import { describe, expect, it, vi } from 'vitest';
import { chooseLayout, diffPrefs, DIFF_PREFS_KEY, nextLayout, parseDiffPrefs, setDiffPrefs } from './diffPrefs';

describe('diff preferences', () => {
  it.each([
    [null, { layout: 'auto', wrap: false }],
    ['{"layout":"split"}', { layout: 'split', wrap: false }],
    ['{"layout":"sideways","wrap":"yes"}', { layout: 'auto', wrap: false }],
    ['{"wrap":true,"extra":1}', { layout: 'auto', wrap: true }],
    ['not json', { layout: 'auto', wrap: false }],
    ['[1]', { layout: 'auto', wrap: false }],
  ])('reads %s merged over the defaults', (raw, want) => {
    expect(parseDiffPrefs(raw)).toEqual(want);
  });

  it('stores a change and keeps it for the page when storage fails', () => {
    setDiffPrefs({ layout: 'unified' });
    expect(JSON.parse(localStorage.getItem(DIFF_PREFS_KEY)!)).toEqual({ layout: 'unified', wrap: false });
    const set = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('full');
    });
    setDiffPrefs({ wrap: true });
    expect(diffPrefs()).toEqual({ layout: 'unified', wrap: true });
    set.mockRestore();
    setDiffPrefs({ layout: 'auto', wrap: false });
  });

  it('cycles the layout and picks split from 720 px', () => {
    expect([nextLayout('auto'), nextLayout('split'), nextLayout('unified')]).toEqual(['split', 'unified', 'auto']);
    expect([chooseLayout('auto', 720), chooseLayout('auto', 719), chooseLayout('split', 10), chooseLayout('unified', 2000)]).toEqual(['split', 'unified', 'split', 'unified']);
  });
});

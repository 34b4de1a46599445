import { act, renderHook } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { RequestProvider } from '../lib/requests';
import { useLocalFonts } from './fonts';

const wrapper = ({ children }: { children: ReactNode }) => <RequestProvider>{children}</RequestProvider>;
const setQuery = (q?: () => Promise<{ family: string }[]>) => Object.assign(window, { queryLocalFonts: q });

afterEach(() => {
  delete (window as { queryLocalFonts?: unknown }).queryLocalFonts;
});

describe('local fonts', () => {
  it.each([
    ['answered', async () => [{ family: 'Iosevka' }, { family: 'Iosevka' }, { family: 'Inter' }], ['Iosevka', 'Inter']],
    ['refused', async () => Promise.reject(new DOMException('denied', 'NotAllowedError')), []],
  ])('%s: asked once, from either font list, and shown in both; nothing left to ask', async (_, answer, fonts) => {
    const q = vi.fn(answer);
    setQuery(q);
    const { result } = renderHook(() => [useLocalFonts(), useLocalFonts()] as const, { wrapper });
    expect(result.current.map((l) => l.canQuery)).toEqual([true, true]);
    await act(async () => result.current[1].query());
    expect(result.current.map((l) => l.fonts)).toEqual([fonts, fonts]);
    expect(result.current.map((l) => l.canQuery)).toEqual([false, false]);
    expect(q).toHaveBeenCalledTimes(1);
  });

  it('offers nothing to ask where the web view has no local-font query', () => {
    const { result } = renderHook(() => useLocalFonts(), { wrapper });
    expect(result.current).toMatchObject({ fonts: [], canQuery: false });
  });
});

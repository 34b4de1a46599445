import { renderHook } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { COMMAND_EVENT } from '../shared/commands';
import { useShortcuts } from './TitleBar';
import { canSendCode, canSubmit, cleanCode, cleanPhone } from './signIn';
import { catalogs, makeTranslate } from '../locales/i18n';
import { UpdateController, updateTip, type UpdateBridge, type UpdateInfo, type UpdateState } from './updateState';
import { zoomStep } from './zoom';

describe('zoom steps', () => {
  it.each<[number, 1 | -1, number]>([
    [1, 1, 1.1],
    [2, 1, 2],
    [0.67, -1, 0.67],
    [1.2, 1, 1.5],
    [1, -1, 0.9],
    [0.5, 1, 0.75],
    [5, -1, 0.9], // beyond the last step counts from 1
  ])('%f step %i -> %f', (from, dir, want) => {
    expect(zoomStep(from, dir)).toBe(want);
  });
});

describe('shortcut keys', () => {
  afterEach(() => {
    delete window.pelmoraDesktop;
    localStorage.clear();
  });
  const press = (key: string) => {
    const e = new KeyboardEvent('keydown', { key, ctrlKey: true, cancelable: true });
    window.dispatchEvent(e);
    return e.defaultPrevented;
  };

  it('leaves the zoom keys to the browser outside the desktop, and still takes the others', () => {
    const seen: string[] = [];
    const onCommand = (e: Event) => seen.push(String((e as CustomEvent).detail));
    window.addEventListener(COMMAND_EVENT, onCommand);
    const { unmount } = renderHook(() => useShortcuts(true));
    try {
      expect(['=', '+', '-', '0'].map(press)).toEqual([false, false, false, false]);
      expect(localStorage.getItem('pm_zoom')).toBeNull();
      expect(press('n')).toBe(true);
      expect(seen).toEqual(['new']);
    } finally {
      unmount();
      window.removeEventListener(COMMAND_EVENT, onCommand);
    }
  });

  it('zooms the web view in the desktop', () => {
    const invoke = vi.fn(() => Promise.resolve(undefined));
    window.pelmoraDesktop = { invoke, listen: () => () => {} };
    const { unmount } = renderHook(() => useShortcuts(false));
    try {
      expect(press('=')).toBe(true);
      expect(invoke).toHaveBeenLastCalledWith('desktop:set_zoom', { factor: 1.1 });
      expect(press('0')).toBe(true);
      expect(invoke).toHaveBeenLastCalledWith('desktop:set_zoom', { factor: 1 });
    } finally {
      unmount();
    }
  });
});

describe('sign-in form rules', () => {
  it.each<[string, string]>([
    ['138 0013 8000', '138 0013 8000'],
    ['138-0013-8000', '138-0013-8000'],
    ['+86 (138) abc', '86 138 '],
    ['1234567890123456', '1234567890123'],
  ])('phone %s keeps %s', (typed, want) => {
    expect(cleanPhone(typed)).toBe(want);
  });

  it.each<[string, boolean, number, boolean]>([
    ['13800138000', false, 0, true],
    ['138 0013 8000', false, 0, true],
    ['138-0013-800', false, 0, false], // ten digits
    ['13800138000', true, 0, false], // request running
    ['13800138000', false, 42, false], // countdown
  ])('send code for %s busy=%s countdown=%i: %s', (phone, busy, countdown, want) => {
    expect(canSendCode({ phone, busy, countdown })).toBe(want);
  });

  it('code field keeps six digits; submit needs exactly six', () => {
    expect(cleanCode('12a34 5678')).toBe('123456');
    expect(canSubmit({ code: '12345', busy: false })).toBe(false);
    expect(canSubmit({ code: '123456', busy: false })).toBe(true);
    expect(canSubmit({ code: '123456', busy: true })).toBe(false);
  });
});

describe('update state', () => {
  const info: UpdateInfo = { version: '0.4.0', current: '0.3.2', notes: 'notes' };
  function setup(check: () => Promise<UpdateInfo | null>) {
    let progress: ((p: [number, number | null]) => void) | null = null;
    let finishInstall: (e?: string) => void = () => {};
    const checks = vi.fn(check);
    const installs = vi.fn(() => new Promise<void>((res, rej) => (finishInstall = (e) => (e ? rej(e) : res()))));
    const bridge: UpdateBridge = {
      check: checks,
      install: installs,
      onProgress: (h) => {
        progress = h;
        return () => (progress = null);
      },
    };
    const timeouts: [() => void, number][] = [];
    const intervals: [() => void, number][] = [];
    const u = new UpdateController(bridge, {
      setTimeout: (fn, ms) => timeouts.push([fn, ms]),
      setInterval: (fn, ms) => intervals.push([fn, ms]),
    });
    return {
      u,
      bridge,
      checks,
      installs,
      timeouts,
      intervals,
      progress: (p: [number, number | null]) => progress?.(p),
      hasProgress: () => progress !== null,
      finishInstall: (e?: string) => finishInstall(e),
    };
  }

  // The shell's failure text is English: the entry's tooltip says what failed in the reader's language.
  it.each([
    ['en', { phase: 'error', message: 'download: status 404' }, 'Could not check for updates. Click to try again.'],
    ['zh-CN', { phase: 'error', message: 'download: status 404' }, '无法检查更新，点击重试。'],
    ['zh-CN', { phase: 'error', message: 'signature does not verify', info }, '更新未能下载或安装，点击重试。'],
    ['en', { phase: 'available', info }, 'notes'],
    ['en', { phase: 'latest' }, undefined],
  ] as [keyof typeof catalogs, UpdateState, string | undefined][])('tooltip in %s of %o', (locale, state, want) => {
    expect(updateTip(state, makeTranslate(catalogs[locale], catalogs.en))).toBe(want);
  });

  it('a manual check without result shows latest for 3 s', async () => {
    const s = setup(async () => null);
    await s.u.check(true);
    expect(s.u.get().phase).toBe('latest');
    expect(s.timeouts[0][1]).toBe(3000);
    s.timeouts[0][0]();
    expect(s.u.get().phase).toBe('idle');
  });

  it('an automatic check that fails keeps an offered update; a manual one shows the error', async () => {
    let fail = false;
    const s = setup(async () => {
      if (fail) throw 'endpoint down';
      return info;
    });
    await s.u.check(false);
    expect(s.u.get()).toEqual({ phase: 'available', info });
    fail = true;
    await s.u.check(false);
    expect(s.u.get()).toEqual({ phase: 'available', info });
    await s.u.check(true);
    expect(s.u.get()).toEqual({ phase: 'error', message: 'endpoint down' });
  });

  it('install reports progress, then installing; without a total the ring spins', async () => {
    const s = setup(async () => info);
    await s.u.check(true);
    const done = s.u.install();
    expect(s.u.get()).toEqual({ phase: 'downloading', info, progress: null });
    s.progress([10, null]);
    expect(s.u.get()).toMatchObject({ progress: null });
    s.progress([25, 100]);
    expect(s.u.get()).toMatchObject({ phase: 'downloading', progress: 0.25 });
    s.progress([100, 100]);
    expect(s.u.get().phase).toBe('installing');
    s.finishInstall('signature mismatch');
    await done;
    expect(s.u.get()).toEqual({ phase: 'error', message: 'signature mismatch', info });
    expect(s.hasProgress()).toBe(false);
    // Clicking the failed entry runs a manual check again.
    await s.u.install();
    expect(s.checks).toHaveBeenCalledTimes(2);
  });

  it('the guard is asked before an install: a no keeps the update on offer, a second click meanwhile asks nothing again', async () => {
    const s = setup(async () => info);
    await s.u.check(true);
    let answer: (yes: boolean) => void = () => {};
    const guard = vi.fn(() => new Promise<boolean>((res) => (answer = res)));
    const off = s.u.setGuard(guard);
    const first = s.u.install();
    void s.u.install();
    expect(guard).toHaveBeenCalledTimes(1);
    answer(false);
    await first;
    expect(s.u.get()).toEqual({ phase: 'available', info });
    expect(s.installs).not.toHaveBeenCalled();
    const second = s.u.install();
    answer(true);
    await Promise.resolve();
    await Promise.resolve();
    expect(s.installs).toHaveBeenCalledTimes(1);
    expect(s.u.get().phase).toBe('downloading');
    s.finishInstall();
    await second;
    off();
  });

  it('checks are ignored while busy; timers start once: 5 s, then every 4 hours', async () => {
    const s = setup(() => new Promise(() => {}));
    void s.u.check(true);
    void s.u.check(true);
    expect(s.checks).toHaveBeenCalledTimes(1);
    s.u.startTimers();
    s.u.startTimers();
    expect(s.timeouts.map((t) => t[1])).toEqual([5000]);
    s.timeouts[0][0]();
    expect(s.intervals.map((t) => t[1])).toEqual([14_400_000]);
  });
});

import { describe, expect, it } from 'vitest';
import { benchLimits, clampWidth, initialWidth, SIDEBAR_LIMITS } from '../shared/paneWidth';
import { deriveScene, pendingShown, type Scene } from './scene';

const view = (n: number) => ({ turns: Array.from({ length: n }, () => ({ items: [{ type: 'user_message' }] })) });

describe('scene derivation', () => {
  it.each<[string, Parameters<typeof deriveScene>[0], Scene]>([
    ['no thread', { active: undefined, view: undefined, failed: undefined, pending: false }, 'home'],
    ['new chat sending', { active: undefined, view: undefined, failed: undefined, pending: true }, 'thread'],
    ['thread with turns', { active: 't', view: view(2), failed: undefined, pending: false }, 'thread'],
    ['empty thread', { active: 't', view: view(0), failed: undefined, pending: false }, 'home'],
    ['empty thread sending', { active: 't', view: view(0), failed: undefined, pending: true }, 'thread'],
    ['unknown thread', { active: 't', view: undefined, failed: 'not_found', pending: false }, 'error'],
    ['loading', { active: 't', view: undefined, failed: undefined, pending: false }, 'loading'],
    ['view wins over an old failure', { active: 't', view: view(1), failed: 'internal', pending: false }, 'thread'],
  ])('%s', (_n, args, want) => {
    expect(deriveScene(args)).toBe(want);
  });

  it('pending is shown once a newer turn holds the user message', () => {
    expect(pendingShown({ turns: 1 }, view(1))).toBe(false);
    expect(pendingShown({ turns: 1 }, { turns: [...view(1).turns, { items: [] }] })).toBe(false);
    expect(pendingShown({ turns: 1 }, view(2))).toBe(true);
  });
});

describe('pane width clamping', () => {
  it.each<[string, string | null, number]>([
    ['nothing stored', null, 256],
    ['zero', '0', 256],
    ['negative', '-30', 256],
    ['text', 'wide', 256],
    ['empty', '', 256],
    ['above the maximum', '9000', 420],
    ['below the minimum', '150', 200],
    ['fraction rounded', '300.6', 301],
  ])('sidebar, %s', (_n, stored, want) => {
    expect(initialWidth(stored, SIDEBAR_LIMITS)).toBe(want);
  });

  it('the panel maximum follows the window but never goes below 340', () => {
    let win = 1600;
    const lim = benchLimits(
      () => win,
      () => 256,
    );
    expect(clampWidth(900, lim)).toBe(900);
    expect(clampWidth(2000, lim)).toBe(1600 - 256 - 380);
    win = 800;
    expect(clampWidth(560, lim)).toBe(340);
  });
});

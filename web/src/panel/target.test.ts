import { describe, expect, it } from 'vitest';
import { probeCloud } from './target';

describe('cloud probe', () => {
  it.each<[string, () => Promise<Response>, boolean]>([
    ['sandbox routes present', async () => new Response('Method Not Allowed\n', { status: 405 }), true],
    ['no such route', async () => new Response('404 page not found\n', { status: 404 }), false],
    ['server down', async () => Promise.reject(new TypeError('fetch failed')), false],
  ])('%s', async (_n, f, want) => {
    let asked = '';
    const fetchFn = ((u: string) => ((asked = u), f())) as unknown as typeof fetch;
    expect(await probeCloud('http://127.0.0.1:8787/', fetchFn)).toBe(want);
    expect(asked).toBe('http://127.0.0.1:8787/v1/threads/-/terminal');
  });
});

import { describe, expect, it } from 'vitest';
import { BoundedCache, settle } from './requests';

describe('bounded request cache', () => {
  it('drops the least recently used entry past its limit; a read counts as a use', () => {
    const c = new BoundedCache<number>(2);
    c.set('a', { data: 1 });
    c.set('b', { data: 2 });
    expect(c.get('a')?.data).toBe(1);
    c.set('c', { data: 3 });
    expect([...c.keys()]).toEqual(['a', 'c']);
    c.set('a', { data: 4 });
    c.set('d', { data: 5 });
    expect([...c.keys()]).toEqual(['a', 'd']);
    expect(c.size).toBe(2);
  });

  it('settles a failure as data, with a stand-in for an empty rejection', async () => {
    expect(await settle(async () => 7)).toEqual({ data: 7 });
    const boom = new Error('boom');
    expect(await settle(() => Promise.reject(boom))).toEqual({ error: boom });
    expect((await settle(() => Promise.reject(undefined))).error).toBeInstanceOf(Error);
  });
});

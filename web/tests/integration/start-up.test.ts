// The built page asks for the chunks its entry needs at once (React and the
// application) together with the entry, not one after another.
import { existsSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { describe, expect, test } from 'vitest';

const dist = resolve(__dirname, '../../dist');

describe.skipIf(!existsSync(join(dist, 'index.html')))('built page start-up', () => {
  test('index.html preloads the application chunk and React beside the entry', () => {
    const html = readFileSync(join(dist, 'index.html'), 'utf8');
    const preloads = [...html.matchAll(/<link rel="modulepreload"[^>]*href="\.\/([^"]+)"/g)].map((m) => m[1]);
    expect(preloads.some((f) => /^assets\/App-[\w-]+\.js$/.test(f))).toBe(true);
    expect(preloads.some((f) => /^assets\/react-dom-[\w-]+\.js$/.test(f))).toBe(true);
    for (const f of preloads) expect(existsSync(join(dist, f)), f).toBe(true);
    // Preloads only: the entry stays the one script that runs.
    expect(html.match(/<script /g)).toHaveLength(1);
  });
});

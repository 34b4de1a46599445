import { availableParallelism } from 'node:os';
import { defineConfig } from 'vitest/config';
import type { Plugin } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';

/**
 * The entry asks for React and the application at once (dynamic imports, so
 * each is evaluated in a task of its own); listing those chunks as module
 * preloads in the page lets the browser fetch them together with the entry
 * instead of after it. The same files, fetched earlier: no extra bytes.
 */
function preloadStartChunks(): Plugin {
  return {
    name: 'pm-preload-start-chunks',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(_html, ctx) {
        const chunks = Object.values(ctx.bundle ?? {}).flatMap((c) => (c.type === 'chunk' ? [c] : []));
        const entry = chunks.find((c) => c.isEntry);
        if (!entry) return [];
        const files = new Set<string>();
        const add = (name: string) => {
          if (name === entry.fileName || files.has(name)) return;
          files.add(name);
          chunks.find((c) => c.fileName === name)?.imports.forEach(add);
        };
        entry.dynamicImports.forEach(add);
        return [...files].map((f) => ({ tag: 'link', attrs: { rel: 'modulepreload', crossorigin: true, href: `./${f}` }, injectTo: 'head' as const }));
      },
    },
  };
}

/**
 * Test workers: half the cores. Each worker starts a fresh Node with jsdom,
 * and on a machine that other work keeps busy a pool as wide as the machine
 * leaves some workers unstarted past the runner's start limit.
 */
const testWorkers = Math.max(1, Math.floor(availableParallelism() / 2));

// The desktop shell embeds dist/ (asset names are hashed); the dev server
// and the browser end-to-end tests use the fixed port 1420. The dev server
// is opened as http://localhost:1420, the origin the agent server allows by
// default (as for `make run`); 127.0.0.1 would be refused.
export default defineConfig({
  plugins: [react(), tailwindcss(), preloadStartChunks()],
  base: './',
  server: { port: 1420, strictPort: true, host: 'localhost' },
  preview: { port: 1420, strictPort: true, host: '127.0.0.1' },
  build: { outDir: 'dist', emptyOutDir: true, target: 'es2022' },
  test: {
    reporters: ['default', './tests/summary-reporter.ts'],
    pool: 'forks',
    maxWorkers: testWorkers,
    projects: [
      {
        extends: true,
        test: {
          name: 'unit',
          environment: 'jsdom',
          include: ['src/**/*.test.{ts,tsx}'],
          setupFiles: ['./tests/setup.ts'],
          // Upper bounds: a test passes the moment it is done. A test may
          // wait on several conditions, each within the shared 40 s.
          testTimeout: 60_000,
          hookTimeout: 60_000,
        },
      },
      {
        extends: true,
        test: {
          name: 'integration',
          environment: 'node',
          include: ['tests/integration/**/*.test.ts', 'tests/e2e/**/*.test.ts'],
          testTimeout: 60_000,
          hookTimeout: 60_000,
          fileParallelism: false,
        },
      },
    ],
  },
});

// Runs the TypeScript benchmark through Vite's module runner (Node 20 has no
// TypeScript loader of its own) and prints its figures.
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';
import { runnerImport } from 'vite';

const here = dirname(fileURLToPath(import.meta.url));
const { module } = await runnerImport(join(here, 'store-bench.ts'));
for (const line of await module.run(join(here, '..', 'dist'))) console.log(line);

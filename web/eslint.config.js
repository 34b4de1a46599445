// Lint for the web front end, run by `npm test`. The type-aware rules catch
// what the compiler lets through: a method taken off its object and called
// bare (`unbound-method`), a promise nobody waits for or catches
// (`no-floating-promises`), and a promise handed where a plain callback is
// expected (`no-misused-promises`). The hooks rules keep effects and
// callbacks honest about what they read. The import rules keep the folders
// of src/ in layers (the lists below) and modules free of import cycles.
import js from '@eslint/js';
import tseslint from 'typescript-eslint';
import reactHooks from 'eslint-plugin-react-hooks';
import { createNodeResolver, importX } from 'eslint-plugin-import-x';
import { readdirSync } from 'node:fs';

// The folders of src/, lowest first. The foundation imports no other layer
// (only its own folders); shared/ (the page's contexts, the command bus,
// the pane widths, the duration text) imports only the foundation; a
// feature imports the layers below it and the features listed before it,
// never one after it, so no two folders import each other, directly or
// round about; app/, the composition root, is imported by nobody. A new
// folder of src/ needs a place in these lists.
const FOUNDATION = ['lib', 'client-core', 'locales', 'appearance', 'design-system'];
const SHARED = 'shared';
const FEATURES = ['editor', 'markdown', 'avatar', 'changes', 'artifacts', 'conversation', 'desktop', 'files', 'memory', 'settings', 'panel', 'workspace'];
const APP = 'app';
const layered = new Set([...FOUNDATION, SHARED, ...FEATURES, APP]);
const unlayered = readdirSync(new URL('./src', import.meta.url), { withFileTypes: true }).filter((d) => d.isDirectory() && !layered.has(d.name));
if (unlayered.length) throw new Error(`eslint.config.js: give src/${unlayered.map((d) => d.name).join(', src/')} a place in the layers`);
const src = (folders) => folders.map((f) => `./src/${f}`);
const layerZones = [
  {
    target: src(FOUNDATION),
    from: src([SHARED, ...FEATURES, APP]),
    message: 'The foundation folders import no shared, feature or app code.',
  },
  { target: src([SHARED]), from: src([...FEATURES, APP]), message: 'shared/ imports no feature and not app/.' },
  ...FEATURES.slice(0, -1).map((f, i) => ({
    target: src([f]),
    from: src(FEATURES.slice(i + 1)),
    message: `${f}/ imports only the features listed before it in eslint.config.js.`,
  })),
  { target: src(FEATURES), from: src([APP]), message: 'app/ is the root: no feature imports it.' },
];

export default tseslint.config(
  { ignores: ['dist/', 'node_modules/', '**/*.js', '**/*.mjs', '**/*.d.mts'] },
  {
    files: ['**/*.{ts,tsx}'],
    extends: [js.configs.recommended, ...tseslint.configs.recommended],
    languageOptions: {
      parserOptions: {
        projectService: true,
        tsconfigRootDir: import.meta.dirname,
      },
    },
    plugins: { 'react-hooks': reactHooks, 'import-x': importX },
    settings: {
      'import-x/extensions': ['.ts', '.tsx', '.js', '.mjs'],
      'import-x/parsers': { '@typescript-eslint/parser': ['.ts', '.tsx'] },
      'import-x/resolver-next': [createNodeResolver({ extensions: ['.ts', '.tsx', '.d.mts', '.mjs', '.js', '.json'] })],
    },
    rules: {
      ...reactHooks.configs.recommended.rules,
      '@typescript-eslint/unbound-method': 'error',
      '@typescript-eslint/no-floating-promises': 'error',
      '@typescript-eslint/no-misused-promises': 'error',
      '@typescript-eslint/await-thenable': 'error',
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_' }],
      'import-x/no-cycle': 'error',
      'import-x/no-restricted-paths': ['error', { basePath: import.meta.dirname, zones: layerZones }],
    },
  },
  {
    // Vitest set-up helpers in these folders are named use... without being
    // React hooks; the hooks rules do not apply outside components.
    files: ['tests/**/*.ts'],
    rules: { 'react-hooks/rules-of-hooks': 'off', 'react-hooks/exhaustive-deps': 'off' },
  },
);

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
// the pane widths, the duration text) imports only the foundation; app/,
// the composition root, is imported by nobody. A new folder of src/ needs a
// place in these lists.
const FOUNDATION = ['lib', 'client-core', 'locales', 'appearance', 'design-system'];
const SHARED = 'shared';
// Each feature with the features it may import, and nothing else: features
// are islands joined only where one shows another's views. A feature
// imports another through that feature's index.ts, never its inner files,
// except for the features in SPLIT: their modules sit in chunks the page
// loads later (CodeMirror, the diff view, the artifact viewers), which an
// index imported by an early chunk would pull in, so they are imported file
// by file. The map must stay free of cycles (checked below).
const FEATURES = {
  editor: [],
  markdown: ['editor'],
  avatar: [],
  changes: ['editor'],
  artifacts: ['markdown'],
  conversation: ['markdown', 'avatar', 'changes', 'artifacts'],
  desktop: [],
  files: ['editor', 'changes', 'desktop'],
  memory: ['editor', 'changes'],
  settings: ['memory'],
  panel: ['editor', 'avatar', 'changes', 'artifacts', 'conversation', 'desktop', 'files'],
  workspace: ['changes', 'conversation', 'panel', 'settings'],
};
const SPLIT = new Set(['editor', 'changes', 'artifacts']);
const APP = 'app';
const features = Object.keys(FEATURES);
const layered = new Set([...FOUNDATION, SHARED, ...features, APP]);
const unlayered = readdirSync(new URL('./src', import.meta.url), { withFileTypes: true }).filter((d) => d.isDirectory() && !layered.has(d.name));
if (unlayered.length) throw new Error(`eslint.config.js: give src/${unlayered.map((d) => d.name).join(', src/')} a place in the layers`);
const cycle = (f, path = []) => (path.includes(f) ? [...path, f] : FEATURES[f].map((g) => cycle(g, [...path, f])).find(Boolean));
for (const f of features) {
  const unknown = FEATURES[f].filter((g) => !(g in FEATURES));
  if (unknown.length) throw new Error(`eslint.config.js: ${f} imports ${unknown.join(', ')}, which is not a feature`);
  const c = cycle(f);
  if (c) throw new Error(`eslint.config.js: the features import each other round about: ${c.join(' -> ')}`);
}
const src = (folders) => folders.map((f) => `./src/${f}`);
// The zones of one importer over the features: the ones it may not import
// at all, and the ones it may import through index.ts only.
const featureZones = (target, allowed) =>
  features
    .filter((f) => `./src/${f}` !== target)
    .map((f) =>
      !allowed.includes(f)
        ? { target, from: `./src/${f}`, message: `${target.slice(6)}/ does not import ${f}/ (the feature map in eslint.config.js).` }
        : SPLIT.has(f)
          ? null
          : { target, from: `./src/${f}`, except: ['./index.ts'], message: `${target.slice(6)}/ imports ${f}/ through ${f}/index.ts only.` },
    )
    .filter(Boolean);
const layerZones = (appZones) => [
  {
    target: src(FOUNDATION),
    from: src([SHARED, ...features, APP]),
    message: 'The foundation folders import no shared, feature or app code.',
  },
  { target: src([SHARED]), from: src([...features, APP]), message: 'shared/ imports no feature and not app/.' },
  ...features.flatMap((f) => featureZones(`./src/${f}`, FEATURES[f])),
  ...appZones,
  { target: src(features), from: src([APP]), message: 'app/ is the root: no feature imports it.' },
];
// The page's start-up module sits in the first chunk: it takes the desktop
// bridge alone, not the desktop feature's index with its screens.
const START_UP = 'src/app/startup.ts';
const startUpZones = [{ target: `./${START_UP}`, from: './src/desktop', except: ['./bridge.ts'], message: 'The start-up module takes only desktop/bridge.ts.' }];
const appZones = featureZones('./src/app', features);

// File names, one style: a module (.ts) is camelCase; a .tsx file that
// exports components and nothing else but hooks and types is PascalCase; a
// .tsx file that also exports other values (a helper, a context, a cache)
// may be either, and one without components is camelCase unless it is
// named after what it exports (`I18nContext.tsx`). The name is what comes
// before the first dot (`Workspace.send.test.tsx` is named `Workspace`).
const CAMEL = /^[a-z][a-zA-Z0-9]*$/;
const PASCAL = /^[A-Z][a-zA-Z0-9]*$/;
const COMPONENT_WRAPPERS = new Set(['memo', 'lazy', 'forwardRef']);
const isComponentInit = (init) =>
  !!init && (init.type === 'ArrowFunctionExpression' || init.type === 'FunctionExpression' || (init.type === 'CallExpression' && COMPONENT_WRAPPERS.has(init.callee.name)));
// The file's exported values (types left out), each with whether it is a
// component: a PascalCase function, or a PascalCase constant holding one.
const exportedValues = (program) =>
  program.body.flatMap((node) => {
    if (node.type === 'ExportDefaultDeclaration') {
      const d = node.declaration;
      const name = d.id?.name ?? d.name ?? 'default';
      return [{ name, component: PASCAL.test(name) && (d.type === 'FunctionDeclaration' || d.type === 'Identifier') }];
    }
    if (node.type !== 'ExportNamedDeclaration' || node.exportKind === 'type') return [];
    const d = node.declaration;
    if (!d) return node.specifiers.filter((s) => s.exportKind !== 'type').map((s) => ({ name: s.exported.name, component: PASCAL.test(s.exported.name) }));
    if (d.type === 'FunctionDeclaration') return [{ name: d.id.name, component: PASCAL.test(d.id.name) }];
    if (d.type === 'ClassDeclaration') return [{ name: d.id.name, component: false }];
    if (d.type === 'VariableDeclaration') return d.declarations.map((v) => ({ name: v.id.name, component: PASCAL.test(v.id.name ?? '') && isComponentInit(v.init) }));
    return [];
  });
const fileNames = {
  meta: { type: 'suggestion', schema: [], messages: { name: '{{file}}: {{why}}' } },
  create(context) {
    const file = context.filename.split(/[\\/]/).pop();
    const [stem] = file.split('.');
    const tsx = file.endsWith('.tsx');
    const test = /\.test\.tsx?$/.test(file);
    return {
      Program(program) {
        const report = (why) => context.report({ node: program, messageId: 'name', data: { file, why } });
        if (!CAMEL.test(stem) && !PASCAL.test(stem)) return report('a file name is camelCase (a module) or PascalCase (components)');
        if (!tsx) return PASCAL.test(stem) ? report('a .ts module is named in camelCase') : undefined;
        if (test) return;
        const values = exportedValues(program);
        const components = values.filter((v) => v.component);
        const onlyComponents = components.length > 0 && values.every((v) => v.component || /^use[A-Z]/.test(v.name));
        if (onlyComponents && CAMEL.test(stem)) report('a file of components is named in PascalCase');
        if (PASCAL.test(stem) && !components.length && !values.some((v) => v.name === stem)) report('a .tsx file without components is a module, named in camelCase');
      },
    };
  },
};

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
    plugins: { 'react-hooks': reactHooks, 'import-x': importX, local: { rules: { 'file-names': fileNames } } },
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
      'import-x/no-restricted-paths': ['error', { basePath: import.meta.dirname, zones: layerZones(appZones) }],
    },
  },
  {
    files: [START_UP],
    rules: { 'import-x/no-restricted-paths': ['error', { basePath: import.meta.dirname, zones: layerZones(startUpZones) }] },
  },
  { files: ['src/**/*.{ts,tsx}'], rules: { 'local/file-names': 'error' } },
  {
    // Vitest set-up helpers in these folders are named use... without being
    // React hooks; the hooks rules do not apply outside components.
    files: ['tests/**/*.ts'],
    rules: { 'react-hooks/rules-of-hooks': 'off', 'react-hooks/exhaustive-deps': 'off' },
  },
);

// @vitest-environment node
// Every colour name the Markdown renderer's classes use (border-border,
// bg-muted, bg-sidebar, ...) must have a value from the page's theme, or
// Tailwind leaves the class out and borders fall back to the text colour.
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { expect, it } from 'vitest';

const root = join(__dirname, '../..');
const dist = join(root, 'node_modules/streamdown/dist');
const PREFIX = /(?<![\w-])(?:[a-z0-9-]+:)*(?:bg|text|border(?:-[xytrblse])?|divide|ring|outline|fill|stroke|decoration|caret|accent|from|via|to)-([a-z]+(?:-[a-z]+)*)(?:\/\d+)?(?![\w-])/g;
// Tailwind's own colour names and the non-colour values of the same prefixes.
const BUILT_IN = /^(slate|gray|zinc|neutral|stone|red|orange|amber|yellow|lime|green|emerald|teal|cyan|sky|blue|indigo|violet|purple|fuchsia|pink|rose|black|white|transparent|current|inherit)\b/;
const NOT_COLOUR =
  /^(xs|sm|base|lg|xl|md|full|none|solid|dashed|dotted|double|hidden|collapse|separate|left|right|center|start|end|justify|wrap|nowrap|balance|pretty|ellipsis|clip|inset|auto|offset|underline|overline|through|line|only|w|x|y)(-|$)/;

it("gives each of the renderer's colour names a theme value", () => {
  const code = readdirSync(dist)
    .filter((f) => f.endsWith('.js'))
    .map((f) => readFileSync(join(dist, f), 'utf8'))
    .join('\n');
  const names = new Set<string>();
  for (const m of code.matchAll(PREFIX)) if (!BUILT_IN.test(m[1]) && !NOT_COLOUR.test(m[1])) names.add(m[1]);
  expect([...names]).toEqual(expect.arrayContaining(['border', 'muted', 'sidebar', 'background', 'muted-foreground']));
  const css = readFileSync(join(root, 'src/index.css'), 'utf8');
  const theme = /@theme inline\s*\{([^}]*)\}/.exec(css)?.[1] ?? '';
  const defined = new Map([...theme.matchAll(/--color-([a-z-]+):\s*([^;]+);/g)].map((m) => [m[1], m[2].trim()]));
  const missing = [...names].filter((n) => !/^var\(--pm-[a-z-]+\)$/.test(defined.get(n) ?? ''));
  expect(missing).toEqual([]);
});

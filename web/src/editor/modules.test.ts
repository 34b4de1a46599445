import { describe, expect, it } from 'vitest';
import { highlightLines, languageFor, splitPieces } from './modules';
import { matchLanguage } from './languages';

describe('language by file name', () => {
  it.each([
    ['src/app.tsx', 'TSX'],
    ['a/b/main.PY', 'Python'],
    ['/workspace/README.md', 'Markdown'],
    ['dir.d/config.yml', 'YAML'],
    ['x\\y\\lib.rs', 'Rust'],
    ['.eslintrc', 'JSON'],
    ['Makefile', null],
    ['notes.txt', null],
    ['archive.tar.gz', null],
  ])('%s -> %s', (path, name) => {
    expect(matchLanguage(path)?.name ?? null).toBe(name);
  });

  it('loads a matched language once and shares it', async () => {
    const a = await languageFor('a.json');
    const b = await languageFor('other/b.json');
    expect(a).not.toBeNull();
    expect(a).toBe(b);
    expect(await languageFor('plain.txt')).toBeNull();
  });
});

describe('highlightLines', () => {
  it('gives per-line pieces that join to each line, with classes', async () => {
    const text = 'const x = "hi"; // note\n\nfunction f(a: number) {\n  return a + 1;\n}\n';
    const lines = await highlightLines(text, 'src/x.ts');
    expect(lines).not.toBeNull();
    expect(lines!.map((l) => l.map((p) => p.text).join(''))).toEqual(text.split('\n'));
    const classes = (i: number) => Object.fromEntries(lines![i].filter((p) => p.cls).map((p) => [p.text, p.cls]));
    expect(classes(0)).toMatchObject({ const: 'pm-hl-kw', '"hi"': 'pm-hl-str', '// note': 'pm-hl-cmt' });
    expect(classes(2)).toMatchObject({ function: 'pm-hl-kw', number: 'pm-hl-type' });
  });

  it('cuts a block comment that spans lines into one piece per line', async () => {
    const lines = await highlightLines('/* a\nb */ x', 'm.js');
    expect(lines).toEqual([
      [{ text: '/* a', cls: 'pm-hl-cmt' }],
      [
        { text: 'b */', cls: 'pm-hl-cmt' },
        { text: ' x', cls: '' },
      ],
    ]);
  });

  it('is null for plain text', async () => {
    expect(await highlightLines('a\nb', 'notes.txt')).toBeNull();
  });

  it('splits ranges at line breaks and fills the gaps', () => {
    expect(splitPieces('ab\ncd\n', [{ from: 1, to: 4, cls: 'k' }])).toEqual([
      [
        { text: 'a', cls: '' },
        { text: 'b', cls: 'k' },
      ],
      [
        { text: 'c', cls: 'k' },
        { text: 'd', cls: '' },
      ],
      [],
    ]);
  });
});

// @vitest-environment node
// The diff reader against real `git diff` output made in a temporary repository.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync, unlinkSync, renameSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { gapLines, gapsOf, inlineMarks, pairsOf, parseDiff, splitRows, unifiedRows, type DiffLine } from './diffModel';

let repo: string;
const git = (...args: string[]) => execFileSync('git', ['-c', 'user.name=t', '-c', 'user.email=t@t', '-c', 'core.quotePath=false', ...args], { cwd: repo, encoding: 'utf8' });

// Every case spawns git several times: on a busy machine that takes a while.
const gitTimeout = 60_000;

beforeAll(() => {
  repo = mkdtempSync(join(tmpdir(), 'pm-diff-'));
  git('init', '-q', '-b', 'main');
}, gitTimeout);
afterAll(() => rmSync(repo, { recursive: true, force: true }));

const numbered = (n: number, f = (i: number) => `line ${i}`) => Array.from({ length: n }, (_, i) => f(i + 1));
const text = (lines: string[], eol = true) => lines.join('\n') + (eol && lines.length ? '\n' : '');

interface Case {
  name: string;
  before?: string; // absent: the file is new
  after?: string; // absent: the file is deleted
  rename?: string;
  check: (d: { hunks: ReturnType<typeof parseDiff>; raw: string }) => void;
}

/** Commits `before`, writes `after`, and answers git's diff of the change. */
function gitDiff(c: Case, file: string): string {
  const path = join(repo, file);
  if (c.before !== undefined) {
    writeFileSync(path, c.before);
    git('add', '-A');
    git('commit', '-q', '-m', 'before ' + file);
  }
  let target = file;
  if (c.rename) {
    renameSync(path, join(repo, c.rename));
    target = c.rename;
  }
  if (c.after === undefined) unlinkSync(join(repo, target));
  else writeFileSync(join(repo, target), c.after);
  git('add', '-A');
  const out = git('diff', '--cached', '--no-color', '-M', '-U3', 'HEAD', '--');
  git('commit', '-q', '-m', 'after ' + file);
  return out;
}

const sides = (lines: DiffLine[], side: 'old' | 'new') => lines.filter((l) => (side === 'old' ? l.kind !== 'add' : l.kind !== 'del')).map((l) => [l[side], l.text]);

const cases: Case[] = [
  {
    name: 'one changed line in the middle of a long file',
    before: text(numbered(30)),
    after: text(numbered(30, (i) => (i === 15 ? 'line fifteen' : `line ${i}`))),
    check: ({ hunks }) => {
      expect(hunks.map((h) => [h.oldStart, h.oldLines, h.newStart, h.newLines])).toEqual([[12, 7, 12, 7]]);
      const rows = splitRows(hunks[0].lines);
      expect(rows).toHaveLength(7);
      expect(rows[3].left).toMatchObject({ kind: 'del', text: 'line 15', old: 15 });
      expect(rows[3].right).toMatchObject({ kind: 'add', text: 'line fifteen', new: 15 });
      expect(gapsOf(hunks).map((g) => g.count)).toEqual([11]);
      expect(gapsOf(hunks, 30).map((g) => g.count)).toEqual([11, 12]);
    },
  },
  {
    name: 'a one-line file: the header has no counts',
    before: 'alpha\n',
    after: 'alphA\n',
    check: ({ hunks, raw }) => {
      expect(raw).toContain('@@ -1 +1 @@');
      expect(hunks).toEqual([
        {
          oldStart: 1,
          oldLines: 1,
          newStart: 1,
          newLines: 1,
          lines: [
            { kind: 'del', text: 'alpha', old: 1 },
            { kind: 'add', text: 'alphA', new: 1 },
          ],
        },
      ]);
      // One character differs: only it is marked, on both sides.
      expect(inlineMarks('alpha', 'alphA')).toEqual({ a: [4, 5], b: [4, 5] });
    },
  },
  {
    name: 'a new file',
    after: text(['a', 'b', 'c']),
    check: ({ hunks }) => {
      expect(hunks.map((h) => [h.oldStart, h.oldLines, h.newStart, h.newLines])).toEqual([[0, 0, 1, 3]]);
      expect(splitRows(hunks[0].lines).map((r) => [r.left, r.right?.text])).toEqual([
        [undefined, 'a'],
        [undefined, 'b'],
        [undefined, 'c'],
      ]);
      expect(gapsOf(hunks, 3).map((g) => g.count)).toEqual([0, 0]);
    },
  },
  {
    name: 'a deleted file',
    before: text(['a', 'b', 'c']),
    check: ({ hunks }) => {
      expect(hunks.map((h) => [h.oldStart, h.oldLines, h.newStart, h.newLines])).toEqual([[1, 3, 0, 0]]);
      expect(hunks[0].lines.map((l) => [l.kind, l.old])).toEqual([
        ['del', 1],
        ['del', 2],
        ['del', 3],
      ]);
    },
  },
  {
    name: '3 removals and 1 addition: two split rows with an empty right side',
    before: text(['keep', 'x1', 'x2', 'x3', 'tail']),
    after: text(['keep', 'y', 'tail']),
    check: ({ hunks }) => {
      const rows = splitRows(hunks[0].lines);
      expect(rows.map((r) => [r.left?.text ?? null, r.right?.text ?? null])).toEqual([
        ['keep', 'keep'],
        ['x1', 'y'],
        ['x2', null],
        ['x3', null],
        ['tail', 'tail'],
      ]);
      expect(unifiedRows(hunks[0].lines).map((l) => l.kind + l.text)).toEqual(['ctxkeep', 'delx1', 'delx2', 'delx3', 'addy', 'ctxtail']);
      const partner = pairsOf(hunks[0].lines);
      expect(partner.get(hunks[0].lines[1])?.text).toBe('y');
      expect(partner.has(hunks[0].lines[2])).toBe(false);
    },
  },
  {
    name: 'no line break at the end of either file',
    before: text(['one', 'two'], false),
    after: text(['one', 'too'], false),
    check: ({ hunks, raw }) => {
      expect(raw).toContain('\\ No newline at end of file');
      expect(hunks[0].lines.map((l) => l.kind + ':' + l.text)).toEqual(['ctx:one', 'del:two', 'add:too']);
    },
  },
  {
    name: 'two hunks far apart, and empty lines as context',
    before: text(numbered(40, (i) => (i % 5 === 0 ? '' : `l${i}`))),
    after: text(numbered(40, (i) => (i === 2 ? 'L2' : i === 33 ? 'L33' : i % 5 === 0 ? '' : `l${i}`)).concat('added at the end')),
    check: ({ hunks }) => {
      expect(hunks.map((h) => [h.oldStart, h.oldLines, h.newStart, h.newLines])).toEqual([
        [1, 5, 1, 5],
        [30, 7, 30, 7],
        [38, 3, 38, 4],
      ]);
      const [g0, g1, g2, g3] = gapsOf(hunks, 41);
      expect(g0.count).toBe(0);
      expect(g1).toEqual({ before: 1, count: 24, oldFrom: 6, newFrom: 6 });
      expect(g2).toEqual({ before: 2, count: 1, oldFrom: 37, newFrom: 37 });
      expect(g3).toEqual({ before: 3, count: 0, oldFrom: 41, newFrom: 42 });
      // The gap expands from the current file with both numbers.
      const file = text(numbered(40, (i) => (i === 2 ? 'L2' : i === 33 ? 'L33' : i % 5 === 0 ? '' : `l${i}`)).concat('added at the end'))
        .split('\n')
        .slice(0, -1);
      const ctx = gapLines(g1, file, hunks[1]);
      expect(ctx[0]).toEqual({ kind: 'ctx', text: 'l6', old: 6, new: 6 });
      expect(ctx).toHaveLength(g1.count);
      expect(ctx.at(-1)?.new).toBe(hunks[1].newStart - 1);
    },
  },
  {
    name: 'a renamed file with a change',
    before: text(numbered(12)),
    rename: 'moved.txt',
    after: text(numbered(12, (i) => (i === 12 ? 'last' : `line ${i}`))),
    check: ({ hunks, raw }) => {
      expect(raw).toContain('rename to moved.txt');
      expect(hunks.map((h) => [h.oldStart, h.oldLines, h.newStart, h.newLines])).toEqual([[9, 4, 9, 4]]);
    },
  },
];

describe('parseDiff on real git output', { timeout: gitTimeout }, () => {
  it.each(cases.map((c, i) => [c.name, c, i] as const))('%s', (_n, c, i) => {
    const file = `f${i}.txt`;
    const before = c.before === undefined ? [] : c.before.replace(/\n$/, '').split('\n');
    const after = c.after === undefined ? [] : c.after.replace(/\n$/, '').split('\n');
    const raw = gitDiff(c, file);
    const hunks = parseDiff(raw);
    // Every numbered line is the file's line of that number, and each hunk
    // holds the counts its header announces.
    for (const h of hunks) {
      expect(sides(h.lines, 'old').length).toBe(h.oldLines);
      expect(sides(h.lines, 'new').length).toBe(h.newLines);
      for (const [n, t] of sides(h.lines, 'old')) expect(before[(n as number) - 1]).toBe(t);
      for (const [n, t] of sides(h.lines, 'new')) expect(after[(n as number) - 1]).toBe(t);
    }
    c.check({ hunks, raw });
  });

  it('reads an empty line as context only while the hunk is short of its counts', () => {
    // A diff whose trailing blanks were stripped (pasted, or from a tool).
    const hunks = parseDiff('--- a/x\n+++ b/x\n@@ -1,3 +1,3 @@\n a\n\n-b\n+c\n\nnot a line');
    expect(hunks[0].lines.map((l) => [l.kind, l.text, l.old, l.new])).toEqual([
      ['ctx', 'a', 1, 1],
      ['ctx', '', 2, 2],
      ['del', 'b', 3, undefined],
      ['add', 'c', undefined, 3],
    ]);
    expect(parseDiff('no hunk here\n+x')).toEqual([]);
  });
});

describe('inlineMarks', () => {
  it.each([
    ['equal lines', 'same', 'same', null],
    ['nothing in common', 'abc', 'xyz', null],
    ['a word replaced', 'let a = 1;', 'let b = 1;', { a: [4, 5], b: [4, 5] }],
    ['an insertion marks nothing on the old side', 'ab', 'aXb', { a: [1, 1], b: [1, 2] }],
    ['suffix does not overlap the prefix', 'aa', 'aaa', { a: [2, 2], b: [2, 3] }],
    ['an empty side', '', 'x', null],
  ])('%s', (_n, a, b, want) => {
    expect(inlineMarks(a, b)).toEqual(want);
  });
});

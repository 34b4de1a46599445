import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CompactDiff } from './CompactDiff';
import { CountBadge } from './CountBadge';
import { DiffView } from './DiffView';
import { setHighlighterLoader, type Piece } from './highlight';

// git diff -U3 of a 12-line file: line 7 replaced, lines 9..11 become one line.
const DIFF = [
  'diff --git a/f.ts b/f.ts',
  '--- a/f.ts',
  '+++ b/f.ts',
  '@@ -4,9 +4,7 @@ ctx',
  ' four',
  ' five',
  ' six',
  '-let seven = 7;',
  '+let seven = 8;',
  ' eight',
  '-nine',
  '-ten',
  '-eleven',
  '+nineteen',
  ' twelve',
].join('\n');

const rows = () => [...document.querySelectorAll('tbody tr')];
const cells = (tr: Element) => [...tr.querySelectorAll('td')].map((td) => td.textContent);

// The tests give their own highlighter, or none (plain text).
beforeEach(() => setHighlighterLoader(async () => async () => null));
afterEach(() => setHighlighterLoader());

describe('DiffView', () => {
  it('pairs removed and added runs by position in split layout, with a hatched side where a run is shorter', () => {
    render(<DiffView path="f.ts" diff={DIFF} layout="split" wrap={false} />);
    const body = rows().filter((r) => !r.classList.contains('pm-diff-gap'));
    expect(body.map(cells)).toEqual([
      ['4', 'four', '4', 'four'],
      ['5', 'five', '5', 'five'],
      ['6', 'six', '6', 'six'],
      ['7', 'let seven = 7;', '7', 'let seven = 8;'],
      ['8', 'eight', '8', 'eight'],
      ['9', 'nine', '9', 'nineteen'],
      ['10', 'ten', ''],
      ['11', 'eleven', ''],
      ['12', 'twelve', '10', 'twelve'],
    ]);
    expect(document.querySelectorAll('td.pm-hatch')).toHaveLength(2);
    // One differing character is the only mark, on both sides.
    // "nine" against "nineteen" marks only the added "teen".
    expect([...document.querySelectorAll('mark')].map((m) => [m.className.includes('del') ? 'del' : 'add', m.textContent])).toEqual([
      ['del', '7'],
      ['add', '8'],
      ['add', 'teen'],
    ]);
    expect(screen.getByText('3 unmodified lines')).toBeInTheDocument();
  });

  it('lists removals before additions in unified layout, the new-number cell without bar', () => {
    render(<DiffView diff={DIFF} layout="unified" wrap={false} />);
    const body = rows().filter((r) => !r.classList.contains('pm-diff-gap'));
    expect(body.slice(6).map(cells)).toEqual([
      ['9', '', 'nine'],
      ['10', '', 'ten'],
      ['11', '', 'eleven'],
      ['', '9', 'nineteen'],
      ['12', '10', 'twelve'],
    ]);
    const added = body[9].querySelectorAll('td');
    expect(added[1].getAttribute('data-nobar')).toBe('true');
  });

  it('expands a gap from the current file once; a failed load leaves it closed', async () => {
    const file = ['one', 'two', 'three', 'four', 'five', 'six', 'let seven = 8;', 'eight', 'nineteen', 'twelve', 'thirteen', ''];
    const load = vi.fn().mockRejectedValueOnce(new Error('gone')).mockResolvedValue(file);
    render(<DiffView diff={DIFF} layout="unified" wrap={false} loadLines={load} />);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '3 unmodified lines' })));
    expect(screen.getByRole('button', { name: '3 unmodified lines' })).toBeInTheDocument();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '3 unmodified lines' })));
    expect(rows().slice(0, 3).map(cells)).toEqual([
      ['1', '1', 'one'],
      ['2', '2', 'two'],
      ['3', '3', 'three'],
    ]);
    // Once loaded, the file's end shows a gap after the last hunk (the trailing empty line dropped).
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '1 unmodified lines' })));
    expect(cells(rows().at(-1)!)).toEqual(['13', '11', 'thirteen']);
    expect(load).toHaveBeenCalledTimes(2);
  });

  it('highlights through the loaded highlighter, plain where pieces do not join, dropping stale results', async () => {
    const pending: { lines: readonly string[]; resolve: (p: (Piece[] | null)[]) => void }[] = [];
    setHighlighterLoader(async () => (_path, lines) => new Promise((resolve) => pending.push({ lines, resolve })));
    const { rerender } = render(<DiffView path="a.ts" diff={'@@ -1 +1 @@\n-old\n+new'} layout="unified" wrap={false} />);
    await act(async () => {});
    expect(pending).toHaveLength(1); // the old side; waits before the new side
    const stale = pending[0];
    rerender(<DiffView path="a.ts" diff={'@@ -1,2 +1,2 @@\n-let x\n+let y\n same'} layout="unified" wrap={false} />);
    await act(async () => stale.resolve([[{ text: 'old', cls: 'pm-hl-keyword' }]]));
    expect(document.querySelector('.pm-hl-keyword')).toBeNull();
    const answer = (lines: readonly string[]) => lines.map((l) => (l === 'same' ? [{ text: 'sam', cls: 'pm-hl-string' }] : [{ text: 'let', cls: 'pm-hl-keyword' }, { text: l.slice(3) }]));
    for (let i = 0; i < 4 && pending.length > 1; i++) {
      const p = pending.splice(1, 1)[0];
      await act(async () => p.resolve(answer(p.lines)));
    }
    expect([...document.querySelectorAll('.pm-hl-keyword')].map((e) => e.textContent)).toEqual(['let', 'let']);
    expect(document.querySelector('.pm-hl-string')).toBeNull(); // "sam" does not join to "same"
    expect(screen.getAllByText('same')).toHaveLength(1);
  });

  it("highlights with the editor's language for the file name", async () => {
    setHighlighterLoader();
    render(<DiffView path="src/x.ts" diff={"@@ -1 +1 @@\n-const a = 'x';\n+let a = 'y';"} layout="split" wrap={false} />);
    await vi.waitFor(() => expect(document.querySelectorAll('.pm-hl-kw').length).toBeGreaterThanOrEqual(2), { timeout: 10_000 });
    expect([...document.querySelectorAll('.pm-hl-kw')].map((e) => e.textContent)).toEqual(['const', 'let']);
    // The marks still cut through the highlighted pieces.
    const marked = (kind: string) => [...document.querySelectorAll(`td[data-kind=${kind}] mark`)].map((m) => m.textContent).join('');
    expect([marked('del'), marked('add')]).toEqual(["const a = 'x", "let a = 'y"]);
  });

  it.each([
    [
      'header lines and bare + lines',
      '--- /dev/null\n+++ b/new.txt\n+one\n+two\n',
      [
        ['', '', 'one'],
        ['', '', 'two'],
      ],
    ],
    [
      'bare - and context lines',
      '-gone\n kept\n',
      [
        ['', '', 'gone'],
        ['', '', 'kept'],
      ],
    ],
  ])('shows the lines of a diff without a hunk header: %s', (_n, diff, want) => {
    render(<DiffView diff={diff} layout="unified" wrap={false} />);
    expect(rows().map(cells)).toEqual(want);
  });

  it('says why nothing is shown for a diff without any line', () => {
    render(<DiffView diff={'diff --git a/x b/x\nindex 1..2\n--- a/x\n+++ b/x\n'} layout="split" wrap={false} />);
    expect(screen.getByTestId('diff-empty')).toHaveTextContent('Nothing to display: the change holds no lines');
  });

  it('shows a change of the mode only as that change', () => {
    render(<DiffView diff={'diff --git a/run.sh b/run.sh\nold mode 100644\nnew mode 100755\n'} layout="unified" wrap={false} />);
    expect(screen.getByTestId('diff-empty')).toHaveTextContent('Only the mode changed: 100644 → 100755');
  });

  it('the compact diff shows a change kept only as its headers as too large', () => {
    render(<CompactDiff diff={'--- a/big.json\n+++ b/big.json\n\\ diff too large to keep'} path="big.json" />);
    expect(screen.getByText('Change too large to display')).toBeInTheDocument();
    expect(screen.queryByTestId('diff-view')).toBeNull();
  });
});

describe('CountBadge', () => {
  it.each([
    [3, 0, '+3'],
    [3, 2, '+3 -2'],
    [0, 0, '+0 -0'],
    [0, 4, '+0 -4'],
  ])('+%i -%i reads %s', (add, del, want) => {
    render(<CountBadge add={add} del={del} />);
    expect(screen.getByTestId('count-badge').textContent).toBe(want);
  });
});

// The agent's commands with about 1 MB of output: drawn in chunks the page
// lays out only near the view, and output that grows leaves what was drawn.
import { render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { CommandItem } from '../client-core/records';
import { CommandList } from './TerminalPane';

const cmd = (id: string, output: string, status = 'in_progress'): CommandItem => ({ id, turn_id: 't', type: 'command', status, command: 'make', cwd: '/workspace', output }) as CommandItem;
const lines = (n: number, from = 0) => Array.from({ length: n }, (_, i) => `compiling unit ${from + i} of the project\n`).join('');

describe('agent command output', () => {
  it('draws 1 MB of output in chunks, and growing output redraws only its end', () => {
    const first = lines(28_000);
    const done = cmd('c1', 'ok\n', 'completed');
    const el = (out: string) => <CommandList commands={[done, cmd('c2', out)]} />;
    const r = render(el(first));
    const chunks = () => screen.getAllByTestId('output-chunk');
    const before = chunks();
    expect(before.length).toBeGreaterThan(100);
    for (const c of before) expect(c.style.contentVisibility).toBe('auto');
    expect(before.map((c) => c.textContent).join('')).toBe('ok\n' + first);
    const texts = before.map((c) => c.firstChild);

    r.rerender(el(first + lines(50, 28_000)));
    const after = chunks();
    expect(after.map((c) => c.textContent).join('')).toBe('ok\n' + first + lines(50, 28_000));
    // Every chunk but the last is the same element with the same text node.
    const kept = before.length - 1;
    for (let k = 0; k < kept; k++) {
      expect(after[k]).toBe(before[k]);
      expect(after[k].firstChild).toBe(texts[k]);
    }
  });
});

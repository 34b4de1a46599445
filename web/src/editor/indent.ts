// The indent unit of an edited file: what Tab and Enter put in. Taken from
// the file itself (tabs, or the step its space indents grow by); a Makefile
// always indents with a tab, because its recipes must start with one.
import { baseName } from './languages';

const MAKEFILE = /^(GNUmakefile|[Mm]akefile)$|\.(mk|mak)$/;
/** Kinds of file whose convention is a tab when the file itself shows none. */
const TAB_BY_DEFAULT = /\.go$/;
const DEFAULT_UNIT = '  ';
/** Lines looked at: enough to tell, without walking a whole large file. */
const SAMPLE_LINES = 10_000;

export function isMakefile(path: string): boolean {
  return MAKEFILE.test(baseName(path));
}

/** The indent unit for a file: "\t" or a number of spaces. */
export function indentUnitFor(path: string, text: string): string {
  if (isMakefile(path)) return '\t';
  let tabs = 0;
  let spaced = 0;
  const steps = new Map<number, number>();
  let prev = 0;
  let seen = 0;
  for (const m of text.matchAll(/^([ \t]*)(\S?)/gm)) {
    if (++seen > SAMPLE_LINES) break;
    if (!m[2]) continue; // blank lines say nothing
    const lead = m[1];
    if (lead.startsWith('\t')) tabs++;
    else if (lead.length > 0) spaced++;
    if (lead.includes('\t')) continue;
    const width = lead.length;
    if (width > prev) steps.set(width - prev, (steps.get(width - prev) ?? 0) + 1);
    prev = width;
  }
  if (tabs > spaced) return '\t';
  if (spaced === 0) return TAB_BY_DEFAULT.test(path) ? '\t' : DEFAULT_UNIT;
  let best = 0;
  let bestCount = 0;
  for (const [step, count] of steps) if (step <= 8 && (count > bestCount || (count === bestCount && step < best))) [best, bestCount] = [step, count];
  return best > 0 ? ' '.repeat(best) : DEFAULT_UNIT;
}

import type { Reporter, TestModule } from 'vitest/node';

// Prints one plain closing line ("web: N passed, N failed, N skipped") so the
// web suite's result reads the same way as the C++ suite's in CI logs.
export default class SummaryReporter implements Reporter {
  onTestRunEnd(modules: ReadonlyArray<TestModule>): void {
    let passed = 0;
    let failed = 0;
    let skipped = 0;
    for (const m of modules) {
      const failedBefore = failed;
      for (const t of m.children.allTests()) {
        const s = t.result().state;
        if (s === 'passed') passed++;
        else if (s === 'failed') failed++;
        else skipped++;
      }
      // A file that failed outside its tests (an import, a hook such as a
      // server that could not start) counts once, even though its tests
      // only show as skipped.
      if (m.state() === 'failed' && failed === failedBefore) failed++;
    }
    process.stdout.write(`web: ${passed} passed, ${failed} failed, ${skipped} skipped\n`);
  }
}

// One server stack and one browser page shared by the tests of a file:
// started before them (when the file can run), closed after them.
import { mkdirSync } from 'node:fs';
import type { BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll } from 'vitest';
import { ARTIFACTS, launch } from './browser';
import { startStack, type Stack, type StackOptions } from './stack';

export interface Session {
  stack: Stack;
  ctx: BrowserContext;
  page: Page;
}

/** Registers the file's set-up and tear-down; `started` receives the session (confirm dialogs are accepted). */
export function useSession(ready: boolean, opts: StackOptions, started: (s: Session) => void): void {
  const s: Partial<Session> = {};
  beforeAll(async () => {
    if (!ready) return;
    mkdirSync(ARTIFACTS, { recursive: true });
    s.stack = await startStack(opts);
    s.ctx = await launch();
    s.page = s.ctx.pages()[0] ?? (await s.ctx.newPage());
    s.page.on('dialog', (d) => void d.accept());
    started(s as Session);
  });
  afterAll(async () => {
    await s.ctx?.close();
    await s.stack?.close();
  });
}

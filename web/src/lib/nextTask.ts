/** Resolves in a later task: work after it no longer blocks the page with the work before it. */
export const nextTask = (): Promise<void> => new Promise((next) => setTimeout(next, 0));

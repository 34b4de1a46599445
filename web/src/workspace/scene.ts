// The scene of the workspace's middle column, derived from the active
// thread, its view and the pending message.
export type Scene = 'home' | 'thread' | 'error' | 'loading';

export function deriveScene(args: { active: string | undefined; view: { turns: readonly unknown[] } | undefined; failed: string | undefined; pending: boolean }): Scene {
  const { active, view, failed, pending } = args;
  if (!active) return pending ? 'thread' : 'home';
  if (view) return view.turns.length > 0 || pending ? 'thread' : 'home';
  return failed ? 'error' : 'loading';
}

/**
 * The pending message's turn ended without showing it (its stream was lost
 * and the turn ended before the user message arrived): nothing is pending
 * any more.
 */
export function pendingEnded(pending: { turns: number } | undefined, view: { turns: readonly { turn: { status?: string } }[] } | undefined): boolean {
  if (!pending || !view || view.turns.length <= pending.turns) return false;
  return view.turns[view.turns.length - 1].turn.status !== 'running';
}

/** Pending is shown until the view has more turns and the newest holds the user message. */
export function pendingShown(pending: { turns: number } | undefined, view: { turns: readonly { items: readonly { type: string }[] }[] } | undefined): boolean {
  if (!pending || !view) return false;
  if (view.turns.length <= pending.turns) return false;
  const newest = view.turns[view.turns.length - 1];
  return newest.items.some((i) => i.type === 'user_message');
}

import type { ThreadView, TurnEntry, TurnEvent } from './records';

/**
 * Folds one turn event into a thread view. Returns the same view object when
 * the event changes nothing (unknown turn without a turn record, or a
 * sequence number not newer than the entry's); otherwise a new view with a
 * new turns list in which untouched entries and items keep their identity.
 */
export function applyTurnEvent(view: ThreadView, ev: TurnEvent): ThreadView {
  const index = view.turns.findIndex((e) => e.turn.id === ev.turn_id);
  let entry: TurnEntry;
  if (index < 0) {
    if (!ev.turn) return view;
    entry = { turn: ev.turn, items: [], lastSeq: 0 };
  } else {
    entry = view.turns[index];
  }
  if (!(ev.seq > entry.lastSeq)) return view;

  let { turn, items } = entry;
  switch (ev.type) {
    case 'turn.started':
    case 'turn.completed':
      if (ev.turn) turn = ev.turn;
      break;
    case 'item.started':
      if (ev.item) items = [...items, ev.item];
      break;
    case 'item.completed': {
      const i = ev.item ? items.findIndex((it) => it.id === ev.item!.id) : -1;
      if (i >= 0) {
        items = items.slice();
        items[i] = ev.item!;
      }
      break;
    }
    case 'item.delta': {
      const field = ev.field === 'output' ? 'output' : 'text';
      const i = items.findIndex((it) => it.id === ev.item_id);
      if (i >= 0) {
        const old = items[i];
        items = items.slice();
        items[i] = { ...old, [field]: (old[field] ?? '') + (ev.delta ?? '') };
      }
      break;
    }
  }
  const next: TurnEntry = { turn, items, lastSeq: ev.seq };
  const turns = view.turns.slice();
  if (index < 0) turns.push(next);
  else turns[index] = next;
  return { thread: view.thread, turns };
}

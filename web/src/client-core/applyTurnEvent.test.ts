// @vitest-environment node
import { describe, expect, test } from 'vitest';
import { applyTurnEvent } from './applyTurnEvent';
import type { Item, ThreadView, Turn, TurnEvent } from './records';

const turn = (id: string, status: Turn['status'] = 'running'): Turn => ({ id, status });
const item = (id: string, extra: Partial<Item> = {}): Item => ({ id, type: 'agent_message', status: 'in_progress', ...extra });

function fixture(): ThreadView {
  return {
    thread: { id: 'th' },
    turns: [
      { turn: turn('t0', 'completed'), items: [item('a0')], lastSeq: 9 },
      { turn: turn('t1'), items: [item('m1', { text: 'he' }), item('c1', { type: 'command' })], lastSeq: 4 },
    ],
  };
}

describe('applyTurnEvent', () => {
  test.each<[string, TurnEvent]>([
    ['an old sequence number', { seq: 4, turn_id: 't1', type: 'item.delta', item_id: 'm1', delta: 'x' }],
    ['an older one still', { seq: 1, turn_id: 't1', type: 'turn.completed', turn: turn('t1', 'completed') }],
    ['an unknown turn without a turn record', { seq: 1, turn_id: 't9', type: 'item.started', item: item('z') }],
  ])('keeps the very same view for %s', (_, ev) => {
    const v = fixture();
    expect(applyTurnEvent(v, ev)).toBe(v);
  });

  test.each<[string, Partial<TurnEvent>, Partial<Item>]>([
    ['text by default', { item_id: 'm1', delta: 'llo' }, { text: 'hello' }],
    ['text for an unknown field', { item_id: 'm1', field: 'summary', delta: 'y' }, { text: 'hey' }],
    ['output for the output field', { item_id: 'c1', field: 'output', delta: 'ok\n' }, { output: 'ok\n' }],
    ['nothing for a missing delta', { item_id: 'm1' }, { text: 'he' }],
  ])('item.delta appends %s', (_, ev, want) => {
    const v = fixture();
    const out = applyTurnEvent(v, { seq: 5, turn_id: 't1', type: 'item.delta', ...ev });
    const id = ev.item_id!;
    expect(out.turns[1].items.find((i) => i.id === id)).toMatchObject(want);
    expect(out.turns[1].lastSeq).toBe(5);
  });

  test('keeps identity of the thread, untouched turns and untouched items', () => {
    const v = fixture();
    const out = applyTurnEvent(v, { seq: 5, turn_id: 't1', type: 'item.delta', item_id: 'm1', delta: 'y' });
    expect(out).not.toBe(v);
    expect(out.turns).not.toBe(v.turns);
    expect(v.turns[1].items[0].text).toBe('he'); // the old snapshot is not mutated
    expect(out.thread).toBe(v.thread);
    expect(out.turns[0]).toBe(v.turns[0]);
    expect(out.turns[1].items[1]).toBe(v.turns[1].items[1]);
    expect(out.turns[1].items[0]).not.toBe(v.turns[1].items[0]);
  });

  test('an event of an unknown turn carrying the turn creates the entry and applies its own change', () => {
    const v = fixture();
    const out = applyTurnEvent(v, { seq: 1, turn_id: 't2', type: 'item.started', turn: turn('t2'), item: item('n') });
    expect(out.turns.map((e) => e.turn.id)).toEqual(['t0', 't1', 't2']);
    expect(out.turns[2]).toEqual({ turn: turn('t2'), items: [item('n')], lastSeq: 1 });
  });

  test('item.completed replaces by id and adds nothing for an unknown id', () => {
    const v = fixture();
    const done = item('m1', { status: 'completed', text: 'hello' });
    const out = applyTurnEvent(v, { seq: 5, turn_id: 't1', type: 'item.completed', item: done });
    expect(out.turns[1].items).toEqual([done, v.turns[1].items[1]]);
    const none = applyTurnEvent(out, { seq: 6, turn_id: 't1', type: 'item.completed', item: item('zz') });
    expect(none.turns[1].items).toEqual(out.turns[1].items);
    expect(none.turns[1].lastSeq).toBe(6);
  });

  test('turn events replace the turn; items append in arrival order; other types only move the sequence', () => {
    let v: ThreadView = { thread: { id: 'th' }, turns: [] };
    const events: TurnEvent[] = [
      { seq: 1, turn_id: 't', type: 'turn.started', turn: turn('t') },
      { seq: 2, turn_id: 't', type: 'item.started', item: item('a') },
      { seq: 3, turn_id: 't', type: 'item.started', item: item('b') },
      { seq: 4, turn_id: 't', type: 'usage.noted' },
      { seq: 5, turn_id: 't', type: 'turn.completed', turn: turn('t', 'completed') },
      { seq: 3, turn_id: 't', type: 'item.started', item: item('dup') },
    ];
    for (const e of events) v = applyTurnEvent(v, e);
    expect(v.turns).toHaveLength(1);
    expect(v.turns[0].turn.status).toBe('completed');
    expect(v.turns[0].items.map((i) => i.id)).toEqual(['a', 'b']);
    expect(v.turns[0].lastSeq).toBe(5);
  });
});

import { render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { Item, TurnEntry } from '../client-core/records';
import { I18nContext } from '../locales/I18nContext';
import { catalogs, makeTranslate } from '../locales/i18n';
import { TurnFlow } from './TurnFlow';

const at = '2026-01-01T00:00:00Z';
const entry = (status: 'completed' | 'failed', items: Item[], error?: string): TurnEntry => ({
  turn: { id: 't', status, created_at: at, completed_at: '2026-01-01T00:00:01Z', ...(error ? { error } : {}) },
  items: [{ id: 'u', type: 'user_message', status: 'completed', text: 'Why?' }, ...items],
  lastSeq: 5,
});
const reasoning: Item = { id: 'r', type: 'reasoning', status: 'completed', text: 'Let me think.' };

describe('what a finished turn says', () => {
  it.each([
    ['only reasoning', entry('completed', [reasoning]), 'en', 'The model gave no answer.'],
    ['reasoning and an empty answer', entry('completed', [reasoning, { id: 'a', type: 'agent_message', status: 'completed', text: '  ' }]), 'zh-CN', '模型没有给出回答。'],
    ['an answer', entry('completed', [reasoning, { id: 'a', type: 'agent_message', status: 'completed', text: 'Because.' }]), 'en', null],
    ['rate limited by the model', entry('failed', [reasoning], 'rate_limited'), 'en', 'The model service is busy (rate limited). Wait a moment and try again.'],
    ['rate limited by the model, zh-CN', entry('failed', [], 'rate_limited'), 'zh-CN', '模型服务繁忙（请求过于频繁），请稍候再试。'],
    ['a model error', entry('failed', [], 'model_error'), 'en', 'The model service is unavailable. Try again shortly.'],
  ] as const)('%s', (_name, e, locale, want) => {
    const t = makeTranslate(catalogs[locale], catalogs.en);
    render(
      <I18nContext.Provider value={t}>
        <TurnFlow entry={e} />
      </I18nContext.Provider>,
    );
    expect(screen.queryByTestId('turn-status')?.textContent ?? null).toBe(want);
  });
});

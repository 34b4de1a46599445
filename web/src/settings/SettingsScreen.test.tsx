import { fireEvent, render, screen } from '@testing-library/react';
import { expect, it, vi } from 'vitest';
import type { Transport } from '../client-core/transport';
import { RequestProvider } from '../lib/requests';
import { TransportContext } from '../shared/context';
import { SettingsScreen } from './SettingsScreen';

const inside = (role: string) => {
  const box = document.body.appendChild(document.createElement('div'));
  box.setAttribute('role', role);
  return box.appendChild(document.createElement('button'));
};

it.each([
  ['on the page', () => document.body, 1],
  ['in a field', () => document.body.appendChild(document.createElement('textarea')), 0],
  ['in a dialog', () => inside('dialog'), 0],
  ['in a menu', () => inside('menu'), 0],
])('Escape %s leaves settings: %i time(s)', (_name, target, times) => {
  const onBack = vi.fn();
  render(
    <RequestProvider>
      <TransportContext.Provider value={{} as Transport}>
        <SettingsScreen target="local" projects={[]} onBack={onBack} />
      </TransportContext.Provider>
    </RequestProvider>,
  );
  expect(screen.getByTestId('settings')).toBeInTheDocument();
  const el = target();
  fireEvent.keyDown(el, { key: 'Escape' });
  expect(onBack).toHaveBeenCalledTimes(times);
});

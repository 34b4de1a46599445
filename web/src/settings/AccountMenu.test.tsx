import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { expect, it, vi } from 'vitest';
import type { Transport } from '../client-core/transport';
import { RequestProvider } from '../lib/requests';
import { PrefsContext, TransportContext, type PrefsController } from '../shared/context';
import { AccountMenu } from './AccountMenu';

// The account menu works from the keyboard like every other menu.
it('moves the focus into the account menu, walks it with the arrows and gives the focus back on Escape', async () => {
  const onSettings = vi.fn();
  const setPrefs = vi.fn();
  const prefs = { prefs: { mode: 'dark' }, setPrefs } as unknown as PrefsController;
  render(
    <RequestProvider>
      <TransportContext.Provider value={{} as Transport}>
        <PrefsContext.Provider value={prefs}>
          <AccountMenu onSettings={onSettings} />
        </PrefsContext.Provider>
      </TransportContext.Provider>
    </RequestProvider>,
  );
  const trigger = screen.getByTestId('account-button');
  fireEvent.click(trigger);
  const settings = await screen.findByTestId('open-settings');
  await waitFor(() => expect(document.activeElement).toBe(settings));
  // Up wraps to the last item (the dark theme, checked), Down comes back.
  fireEvent.keyDown(settings, { key: 'ArrowUp' });
  expect(document.activeElement).toHaveAttribute('aria-checked', 'true');
  fireEvent.keyDown(document.activeElement!, { key: 'ArrowDown' });
  expect(document.activeElement).toBe(settings);
  fireEvent.keyDown(settings, { key: 'Escape' });
  expect(trigger).toHaveAttribute('aria-expanded', 'false');
  expect(document.activeElement).toBe(trigger);
  fireEvent.click(trigger);
  fireEvent.keyDown(await screen.findByTestId('open-settings'), { key: 'Enter' });
  expect(onSettings).toHaveBeenCalledOnce();
});

import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ClientError } from '../client-core';
import { SignInScreen } from './SignInScreen';

describe('sign-in screen', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function setup(call = vi.fn(async (_m: string, _p?: Record<string, unknown>) => ({}))) {
    const onDone = vi.fn();
    render(<SignInScreen call={call} onDone={onDone} />);
    return {
      call,
      onDone,
      phone: screen.getByTestId('phone') as HTMLInputElement,
      code: screen.getByTestId('code') as HTMLInputElement,
      send: screen.getByTestId('send-code') as HTMLButtonElement,
      submit: screen.getByTestId('submit') as HTMLButtonElement,
      terms: screen.getByTestId('terms') as HTMLInputElement,
      message: () => screen.getByTestId('sign-in-message').textContent,
    };
  }

  it('keeps digits, spaces and dashes; opens the send button at 11 digits', () => {
    const s = setup();
    fireEvent.change(s.phone, { target: { value: '138-0013-800a' } });
    expect(s.phone.value).toBe('138-0013-800');
    expect(s.send.disabled).toBe(true);
    fireEvent.change(s.phone, { target: { value: '138 0013 8000' } });
    expect(s.send.disabled).toBe(false);
    fireEvent.change(s.code, { target: { value: '12ab345' } });
    expect(s.code.value).toBe('12345');
    expect(s.submit.disabled).toBe(true);
  });

  it('asks for the terms first, then sends the number as typed and counts down 60 s', async () => {
    const s = setup();
    fireEvent.change(s.phone, { target: { value: '138 0013 8000' } });
    await act(async () => void fireEvent.click(s.send));
    expect(s.message()).toBe('Please accept the terms first');
    expect(s.call).not.toHaveBeenCalled();

    fireEvent.click(s.terms);
    await act(async () => void fireEvent.click(s.send));
    expect(s.call).toHaveBeenCalledWith('auth/send_code', { phone: '138 0013 8000' });
    expect(s.message()).toBe('Code sent');
    expect(s.send.textContent).toBe('Resend in 60s');
    expect(s.send.disabled).toBe(true);
    for (let i = 0; i < 59; i++) act(() => void vi.advanceTimersByTime(1000));
    expect(s.send.textContent).toBe('Resend in 1s');
    act(() => void vi.advanceTimersByTime(1000));
    expect(s.send.textContent).toBe('Send code');
    expect(s.send.disabled).toBe(false);
  });

  it('shows the code of a failed verification and signs in on success', async () => {
    let fail = true;
    const call = vi.fn(async (m: string) => {
      if (m === 'auth/verify' && fail) throw new ClientError('invalid_code');
      return {};
    });
    const s = setup(call);
    fireEvent.change(s.phone, { target: { value: '13800138000' } });
    fireEvent.change(s.code, { target: { value: '123456' } });
    fireEvent.click(s.terms);
    await act(async () => void fireEvent.submit(s.submit.form!));
    expect(s.message()).toBe('The code is wrong or has expired');
    expect(s.onDone).not.toHaveBeenCalled();
    fail = false;
    await act(async () => void fireEvent.submit(s.submit.form!));
    expect(call).toHaveBeenLastCalledWith('auth/verify', { phone: '13800138000', code: '123456' });
    expect(s.onDone).toHaveBeenCalled();
  });
});

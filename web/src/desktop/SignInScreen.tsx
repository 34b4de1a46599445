// The sign-in gate of the desktop: phone number, SMS code, terms.
import { useEffect, useRef, useState } from 'react';
import { useT } from '../locales/I18nContext';
import { errorText } from '../locales/errorText';
import { errorCode } from '../client-core';
import { openUrl, WEBSITE } from './bridge';
import { canSendCode, canSubmit, cleanCode, cleanPhone, RESEND_SECONDS } from './signIn';

export function SignInScreen({ call, onDone }: { call: (method: string, params?: Record<string, unknown>) => Promise<unknown>; onDone: () => void }) {
  const t = useT();
  const [phone, setPhone] = useState('');
  const [code, setCode] = useState('');
  const [agreed, setAgreed] = useState(false);
  const [busy, setBusy] = useState<'send' | 'verify' | null>(null);
  const [countdown, setCountdown] = useState(0);
  const [info, setInfo] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const phoneRef = useRef<HTMLInputElement>(null);
  useEffect(() => phoneRef.current?.focus(), []);
  useEffect(() => {
    if (countdown <= 0) return;
    const h = setTimeout(() => setCountdown((c) => c - 1), 1000);
    return () => clearTimeout(h);
  }, [countdown]);
  const failText = (e: unknown) => {
    return errorText(t, errorCode(e));
  };

  const sendCode = async () => {
    setInfo(null);
    setError(null);
    if (!agreed) return setError(t('auth.mustAgree'));
    setBusy('send');
    try {
      await call('auth/send_code', { phone });
      setCountdown(RESEND_SECONDS);
      setInfo(t('auth.codeSent'));
    } catch (e) {
      setError(failText(e));
    } finally {
      setBusy(null);
    }
  };
  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    if (!canSubmit({ code, busy: busy !== null })) return;
    setError(null);
    if (!agreed) return setError(t('auth.mustAgree'));
    setBusy('verify');
    try {
      await call('auth/verify', { phone, code });
      onDone();
    } catch (err) {
      setError(failText(err));
      setBusy(null);
    }
  };
  const message = error ?? info;
  return (
    <div className="flex flex-1 items-center justify-center p-6" data-testid="sign-in">
      <form className="flex w-full max-w-sm flex-col gap-4" onSubmit={(e) => void submit(e)}>
        <div className="flex flex-col items-center gap-2 text-center">
          <span className="pm-mark h-10 w-10 rounded-xl" aria-hidden />
          <h1 className="text-[22px] font-semibold">{t('auth.title')}</h1>
          <p className="text-ui text-muted-foreground">{t('desktop.subtitle')}</p>
        </div>
        <label className="flex flex-col gap-1 text-ui">
          {t('auth.phone')}
          <span className="pm-input flex h-10 items-center rounded-lg">
            <span className="px-3 text-muted-foreground">+86</span>
            <input
              ref={phoneRef}
              type="tel"
              inputMode="numeric"
              autoComplete="tel-national"
              maxLength={13}
              value={phone}
              placeholder={t('auth.phonePlaceholder')}
              className="h-full min-w-0 flex-1 bg-transparent pr-3 outline-none"
              data-testid="phone"
              onChange={(e) => setPhone(cleanPhone(e.target.value))}
            />
          </span>
        </label>
        <label className="flex flex-col gap-1 text-ui">
          {t('auth.code')}
          <span className="flex gap-2">
            <input
              inputMode="numeric"
              autoComplete="one-time-code"
              maxLength={6}
              value={code}
              placeholder={t('auth.codePlaceholder')}
              className="pm-input h-10 min-w-0 flex-1 rounded-lg px-3"
              data-testid="code"
              onChange={(e) => setCode(cleanCode(e.target.value))}
            />
            <button
              type="button"
              className="pm-btn h-10 shrink-0 rounded-lg px-3"
              data-testid="send-code"
              disabled={!canSendCode({ phone, busy: busy !== null, countdown })}
              onClick={() => void sendCode()}
            >
              {countdown > 0 ? t('auth.resend', { seconds: countdown }) : t('auth.sendCode')}
            </button>
          </span>
        </label>
        <label className="flex items-start gap-2 text-[12px] text-muted-foreground">
          <input type="checkbox" checked={agreed} onChange={(e) => setAgreed(e.target.checked)} data-testid="terms" className="mt-0.5" />
          <span>
            {t('auth.agreePrefix')}{' '}
            <button type="button" className="pm-link" onClick={() => openUrl(`${WEBSITE}/terms`)}>
              {t('auth.terms')}
            </button>{' '}
            {t('auth.and')}{' '}
            <button type="button" className="pm-link" onClick={() => openUrl(`${WEBSITE}/privacy`)}>
              {t('auth.privacy')}
            </button>
          </span>
        </label>
        <p aria-live="polite" className={`min-h-5 text-ui ${error ? 'text-[var(--pm-danger)]' : 'text-muted-foreground'}`} data-testid="sign-in-message">
          {message}
        </p>
        <button type="submit" className="pm-send h-10 rounded-lg font-medium disabled:opacity-40" data-testid="submit" disabled={busy !== null || !canSubmit({ code, busy: false })}>
          {busy === 'verify' ? t('common.loading') : t('auth.submit')}
        </button>
      </form>
    </div>
  );
}

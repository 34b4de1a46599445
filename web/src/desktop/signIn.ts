// Rules of the sign-in form.
export const PHONE_MAX = 13;
export const CODE_LEN = 6;
export const RESEND_SECONDS = 60;

/** Keeps digits, white space and "-"; at most 13 characters. */
export const cleanPhone = (s: string) => s.replace(/[^\d\s-]/g, '').slice(0, PHONE_MAX);
/** Keeps digits; at most 6. */
export const cleanCode = (s: string) => s.replace(/\D/g, '').slice(0, CODE_LEN);
export const phoneDigits = (s: string) => s.replace(/\D/g, '').length;

export function canSendCode(s: { phone: string; busy: boolean; countdown: number }): boolean {
  return !s.busy && s.countdown <= 0 && phoneDigits(s.phone) >= 11;
}

export function canSubmit(s: { code: string; busy: boolean }): boolean {
  return !s.busy && /^\d{6}$/.test(s.code);
}

/**
 * The front end's one error type: message and `code` are the same
 * snake_case string. Codes come from the server's error objects, or from the
 * client itself: "network" (not delivered, or the connection failed),
 * "internal" (no code available), "unauthorized" (HTTP 401),
 * "agent_stopped" (the desktop's server process has ended for good).
 */
export class ClientError extends Error {
  readonly code: string;
  constructor(code: string) {
    super(code);
    this.name = 'ClientError';
    this.code = code;
  }
}

/**
 * The code of any failure, the one reader of codes in the front end: a
 * ClientError's own, or the non-empty string `code` a host or a test double
 * sets on its error; else "internal".
 */
export function errorCode(e: unknown): string {
  if (e instanceof ClientError) return e.code || 'internal';
  const code: unknown = typeof e === 'object' && e !== null && 'code' in e ? e.code : undefined;
  return typeof code === 'string' && code ? code : 'internal';
}

/** Whether a failure means "too big to read": the server's `file_too_large` or the host's `too_large`. */
export function isTooLarge(e: unknown): boolean {
  return tooLargeCode(errorCode(e));
}

const tooLargeCode = (code: string) => code === 'file_too_large' || code === 'too_large';

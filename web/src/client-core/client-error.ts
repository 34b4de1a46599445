/**
 * The front end's one error type: message and `code` are the same
 * snake_case string. Codes come from the server's error objects, or from the
 * client itself: "network" (not delivered, or the connection failed),
 * "internal" (no code available), "unauthorized" (HTTP 401).
 */
export class ClientError extends Error {
  readonly code: string;
  constructor(code: string) {
    super(code);
    this.name = "ClientError";
    this.code = code;
  }
}

/** The code of any failure: a ClientError's own, else "internal". */
export function errorCode(e: unknown): string {
  return e instanceof ClientError && e.code ? e.code : "internal";
}

/**
 * The catalog key a view shows for a code. `too_large` and `file_too_large`
 * both mean a file over the limit; file views show the one large-file text
 * for both.
 */
export function fileErrorKey(code: string): string {
  return code === "file_too_large" || code === "too_large" ? "errors.too_large" : `errors.${code}`;
}

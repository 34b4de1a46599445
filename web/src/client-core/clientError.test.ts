import { describe, expect, test } from 'vitest';
import { ClientError, errorCode, isTooLarge } from './clientError';

describe('error codes', () => {
  // Every view reads a failure's code through errorCode: the transports'
  // ClientError, a host's or a test double's error carrying `code`, and
  // anything else as "internal".
  test.each<[string, unknown, string, boolean]>([
    ['a client error', new ClientError('nothing_to_commit'), 'nothing_to_commit', false],
    ['a client error without a code', new ClientError(''), 'internal', false],
    ['an Error carrying a code', Object.assign(new Error('x'), { code: 'file_exists' }), 'file_exists', false],
    ['a plain object with a code', { code: 'too_large' }, 'too_large', true],
    ["the server's large-file code", new ClientError('file_too_large'), 'file_too_large', true],
    ['an empty code', { code: '' }, 'internal', false],
    ['a code that is not a string', { code: 413 }, 'internal', false],
    ['an Error without a code', new Error('boom'), 'internal', false],
    ['a string', 'file_too_large', 'internal', false],
    ['nothing', undefined, 'internal', false],
    ['null', null, 'internal', false],
  ])('%s', (_name, e, code, large) => {
    expect(errorCode(e)).toBe(code);
    expect(isTooLarge(e)).toBe(large);
  });
});

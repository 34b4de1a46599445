import { describe, expect, it } from 'vitest';
import { ClientError } from '../client-core/clientError';
import { canSave, classifyBytes, countLines, hashBytes, loadFile, TEXT_LIMIT } from './load';

const bytes = (n: number, fill = 0x61) => new Uint8Array(n).fill(fill);
const withZero = (n: number, at: number) => {
  const b = bytes(n);
  b[at] = 0;
  return b;
};
const utf8 = (s: string) => new TextEncoder().encode(s);
const read = (r: Blob | Error) => async () => {
  if (r instanceof Error) throw r;
  return r;
};

describe('loading rules', () => {
  it.each([
    ['10 bytes holding a zero byte', withZero(10, 4), 'binary'],
    ['a zero byte at 8191', withZero(9000, 8191), 'binary'],
    ['a zero byte only after the first 8192 bytes', withZero(9000, 8192), 'text'],
    ['2 MiB of text', bytes(2 * 1024 * 1024), 'large'],
    ['2 MiB with a zero byte up front (binary is tested first)', withZero(2 * 1024 * 1024, 0), 'binary'],
    ['exactly 1 MiB', bytes(TEXT_LIMIT), 'text'],
    ['1 MiB and one byte', bytes(TEXT_LIMIT + 1), 'large'],
    ['an empty file', new Uint8Array(0), 'text'],
  ])('%s -> %s', (_, b, kind) => {
    expect(classifyBytes(b).kind).toBe(kind);
  });

  it('decodes UTF-8 with its line count, keeping a byte-order mark', () => {
    expect(classifyBytes(utf8('héllo\nwörld\n'))).toEqual({ kind: 'text', text: 'héllo\nwörld\n', lines: 2, hash: hashBytes(utf8('héllo\nwörld\n')) });
    const bom = classifyBytes(new Uint8Array([0xef, 0xbb, 0xbf, 0x61]));
    expect(bom).toMatchObject({ kind: 'text', text: '\ufeffa' });
  });

  it('hashes bytes so that any change of a byte, a line break or the length shows', () => {
    const versions = ['a\nb\n', 'a\r\nb\r\n', 'a\nb', 'a\nc\n', 'b\na\n', '', '\n'].map((s) => hashBytes(utf8(s)));
    expect(new Set(versions).size).toBe(versions.length);
    expect(hashBytes(utf8('a\nb\n'))).toBe(hashBytes(new Uint8Array([0x61, 0x0a, 0x62, 0x0a])));
    expect(hashBytes(new Uint8Array([0xff, 0xfe]))).not.toBe(hashBytes(new Uint8Array([0xfe, 0xff])));
  });

  const utf16 = (s: string, be = false) => {
    const out = new Uint8Array(2 + s.length * 2);
    out.set(be ? [0xfe, 0xff] : [0xff, 0xfe]);
    for (let i = 0; i < s.length; i++) {
      const c = s.charCodeAt(i);
      out[2 + 2 * i + (be ? 1 : 0)] = c & 0xff;
      out[2 + 2 * i + (be ? 0 : 1)] = c >> 8;
    }
    return out;
  };
  it.each([
    ['a PNG', new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13]), { kind: 'image', mime: 'image/png' }],
    ['a JPEG', new Uint8Array([0xff, 0xd8, 0xff, 0xe0, 0, 16]), { kind: 'image', mime: 'image/jpeg' }],
    ['a GIF', utf8('GIF89a\0\0'), { kind: 'image', mime: 'image/gif' }],
    ['a WebP', new Uint8Array([0x52, 0x49, 0x46, 0x46, 4, 0, 0, 0, 0x57, 0x45, 0x42, 0x50]), { kind: 'image', mime: 'image/webp' }],
    ['RIFF that is not WebP', new Uint8Array([0x52, 0x49, 0x46, 0x46, 4, 0, 0, 0, 0x57, 0x41, 0x56, 0x45]), { kind: 'binary' }],
    ['UTF-16LE text with its mark', utf16('héllo\r\nwörld\r\n'), { kind: 'text', text: 'héllo\r\nwörld\r\n', lines: 2, utf16: true }],
    ['UTF-16BE text with its mark', utf16('a\nb', true), { kind: 'text', text: 'a\nb', lines: 2, utf16: true }],
    ['an odd number of bytes after a UTF-16 mark', new Uint8Array([0xff, 0xfe, 0x61, 0, 0x62]), { kind: 'binary' }],
  ])('%s', (_name, b, want) => {
    const f = classifyBytes(b);
    expect(f).toMatchObject(want);
    expect(canSave(f)).toBe(false);
  });

  it('marks bytes that are not UTF-8 as lossy, and a lossy text is never saved', () => {
    const f = classifyBytes(new Uint8Array([0x61, 0xff, 0x62]));
    expect(f).toMatchObject({ kind: 'text', lossy: true });
    expect(canSave(f)).toBe(false);
    expect(canSave(classifyBytes(utf8('ok')))).toBe(true);
    expect(canSave({ kind: 'binary' })).toBe(false);
    expect(canSave({ kind: 'large' })).toBe(false);
    expect(canSave(undefined)).toBe(false);
  });

  it.each([
    ['', 0],
    ['a', 1],
    ['a\n', 1],
    ['a\nb', 2],
    ['a\n\n', 2],
    ['\n', 1],
    ['a\rb\rc\r', 3],
    ['a\rb\rc', 3],
    ['a\r\nb\r\n', 2],
    ['a\r\nb\nc\rd', 4],
    ['10%\r20%\r30%\ndone\n', 4],
  ])('countLines(%j) = %i', (text, n) => {
    expect(countLines(text)).toBe(n);
  });

  it('turns both too-large codes into the large state, a missing file into the missing state, and passes other failures on', async () => {
    await expect(loadFile(read(new ClientError('file_too_large')), 't', 'a')).resolves.toEqual({ kind: 'large' });
    await expect(loadFile(read(new ClientError('too_large')), 't', 'a')).resolves.toEqual({ kind: 'large' });
    await expect(loadFile(read(new ClientError('not_found')), 't', 'a')).resolves.toEqual({ kind: 'missing' });
    await expect(loadFile(read(new ClientError('sandbox_unavailable')), 't', 'a')).rejects.toMatchObject({ code: 'sandbox_unavailable' });
    await expect(loadFile(read(new Blob([utf8('x\ny')])), 't', 'a')).resolves.toMatchObject({ kind: 'text', text: 'x\ny', lines: 2 });
  });
});

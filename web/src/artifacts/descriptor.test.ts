import { describe, expect, it } from 'vitest';
import type { Item } from '../client-core/records';
import { artifactState, contentType, descriptorOf, escapeAttribute, injectScrollStyle, kindOfPath } from './descriptor';

const art = (extra: Partial<Item>): Item => ({ id: 'a1', type: 'artifact', status: 'completed', ...extra });

describe('artifact descriptors', () => {
  it.each<[string, Partial<Item>, string, string]>([
    // name, item fields, kind, content type
    ['html', { path: 'site/index.html' }, 'html', 'text/html'],
    ['upper-case HTM', { path: 'PAGE.HTM' }, 'html', 'text/html'],
    ['markdown', { path: 'notes/Report.MD' }, 'markdown', 'text/plain;charset=utf-8'],
    ['mdx', { path: 'a.mdx' }, 'markdown', 'text/plain;charset=utf-8'],
    ['svg image', { path: 'logo.svg' }, 'image', 'image/svg+xml'],
    ['jpeg', { path: 'p.jpeg' }, 'image', 'image/jpeg'],
    ['icon', { path: 'favicon.ico' }, 'image', 'image/x-icon'],
    ['m4v video', { path: 'clip.m4v' }, 'video', 'video/mp4'],
    ['mov video', { path: 'clip.mov' }, 'video', 'video/quicktime'],
    ['m4a audio', { path: 'a.m4a' }, 'audio', 'audio/mp4'],
    ['flac audio', { path: 'a.flac' }, 'audio', 'audio/flac'],
    ['pdf', { path: 'doc.pdf' }, 'pdf', 'application/pdf'],
    ['txt is code', { path: 'log.txt' }, 'code', 'text/plain;charset=utf-8'],
    ['no extension is code', { path: 'Makefile' }, 'code', 'text/plain;charset=utf-8'],
    ['dot in a folder only', { path: 'v1.2/README' }, 'code', 'text/plain;charset=utf-8'],
    ['unknown item kind falls back to the extension', { path: 'x.png', kind: 'document' }, 'image', 'image/png'],
    // The item's kind wins over the extension, and so does its content type.
    ['pdf kind with a .bin path', { path: 'out.bin', kind: 'pdf' }, 'pdf', 'application/pdf'],
    ['pdf kind with an .html path', { path: 'trap.html', kind: 'pdf' }, 'pdf', 'application/pdf'],
    ['image kind with an .html path', { path: 'trap.html', kind: 'image' }, 'image', 'application/octet-stream'],
    ['code kind with an .html path', { path: 'trap.htm', kind: 'code' }, 'code', 'text/plain;charset=utf-8'],
    ['markdown kind with an .svg path', { path: 'a.svg', kind: 'markdown' }, 'markdown', 'text/plain;charset=utf-8'],
    ['html kind with a .txt path', { path: 'page.txt', kind: 'html' }, 'html', 'text/html'],
  ])('%s', (_name, fields, kind, type) => {
    const d = descriptorOf(art(fields))!;
    expect(d.kind).toBe(kind);
    expect(contentType(d)).toBe(type);
  });

  it('never types a non-html artifact as HTML, whatever its path', () => {
    for (const kind of ['markdown', 'image', 'video', 'audio', 'pdf', 'code']) {
      for (const path of ['a.html', 'b.HTM', 'c.svg', 'd']) {
        const type = contentType(descriptorOf(art({ path, kind }))!);
        expect(type).not.toMatch(/html/);
        // An svg is only ever shown through an image element or a data address.
        if (kind !== 'image') expect(type).not.toMatch(/svg/);
      }
    }
  });

  it('takes title and version from the item, else the last segment and the id; no path, no descriptor', () => {
    expect(descriptorOf(art({ path: 'out/chart.png' }))).toEqual({ path: 'out/chart.png', kind: 'image', title: 'chart.png', version: 'a1' });
    expect(descriptorOf(art({ path: 'r.md', title: 'Report', version: 'a9' }))).toMatchObject({ title: 'Report', version: 'a9' });
    expect(descriptorOf(art({ url: 'https://x.dev', kind: 'preview' }))).toBeUndefined();
    expect(descriptorOf({ id: 'c', type: 'command', path: 'a.html' } as Item)).toBeUndefined();
    expect(kindOfPath('A.Markdown')).toBe('markdown');
  });

  it.each<[Partial<Item>, string]>([
    [{ action: 'prepare', status: 'in_progress' }, 'pending'],
    [{ action: 'prepare', status: 'completed' }, 'pending'],
    [{ action: 'prepare', status: 'failed' }, 'missing'],
    [{ status: 'in_progress' }, 'pending'],
    [{ status: 'failed' }, 'failed'],
    [{ status: 'completed' }, 'ready'],
    [{}, 'ready'],
  ])('state of %o is %s', (fields, want) => {
    expect(artifactState(fields)).toBe(want);
  });
});

describe('scroll style injection', () => {
  const tag = (s: string) => s.match(/<style data-pelmora>/g)?.length ?? 0;
  it.each<[string, string, RegExp]>([
    ['after the first head tag, any case, with attributes', '<!DOCTYPE html><HTML><HEAD lang="en"><title>x</title></HEAD><head>', /^<!DOCTYPE html><HTML><HEAD lang="en"><style data-pelmora>/],
    ['after a leading doctype without head', '  <!doctype html>\n<body>hi</body>', /^ {2}<!doctype html><style data-pelmora>[^<]*<\/style>\n<body>/],
    ['at the very beginning otherwise', '<p>hi</p>', /^<style data-pelmora>.*<\/style><p>hi<\/p>$/],
    ['a <header> is not a head', '<header>x</header>', /^<style data-pelmora>.*<\/style><header>/],
  ])('%s', (_name, html, want) => {
    const out = injectScrollStyle(html, 'thin');
    expect(out).toMatch(want);
    expect(tag(out)).toBe(1);
  });

  it('hidden hides the bars, thin draws an 8 px pill thumb', () => {
    expect(injectScrollStyle('', 'hidden')).toContain('scrollbar-width:none');
    const thin = injectScrollStyle('', 'thin');
    expect(thin).toContain('width:8px');
    expect(thin).toContain('border-radius:9999px');
  });

  it('escapes text for a double-quoted attribute', () => {
    expect(escapeAttribute('<a href="x">&amp;</a>')).toBe('<a href=&quot;x&quot;>&amp;amp;</a>');
  });
});

// Artifact descriptors: what an `artifact` item with a path shows, how its
// bytes are typed, and the scroll-bar style put into HTML artifacts.
import type { Item } from '../client-core/records';

export const VIEWER_KINDS = ['html', 'markdown', 'image', 'video', 'audio', 'pdf', 'code'] as const;
export type ViewerKind = (typeof VIEWER_KINDS)[number];

export interface ArtifactDescriptor {
  path: string;
  kind: ViewerKind;
  title: string;
  version: string;
}

export type ArtifactState = 'pending' | 'missing' | 'failed' | 'ready';

/** Frames that run an artifact's HTML never get same-origin access. */
export const ARTIFACT_SANDBOX = 'allow-scripts allow-forms allow-popups allow-modals allow-downloads allow-pointer-lock';

const KIND_BY_EXT: Record<string, ViewerKind> = {
  html: 'html',
  htm: 'html',
  md: 'markdown',
  markdown: 'markdown',
  mdx: 'markdown',
  png: 'image',
  jpg: 'image',
  jpeg: 'image',
  gif: 'image',
  webp: 'image',
  avif: 'image',
  bmp: 'image',
  ico: 'image',
  svg: 'image',
  mp4: 'video',
  webm: 'video',
  mov: 'video',
  m4v: 'video',
  mp3: 'audio',
  wav: 'audio',
  m4a: 'audio',
  aac: 'audio',
  ogg: 'audio',
  flac: 'audio',
  pdf: 'pdf',
};

const TYPE_BY_EXT: Record<string, string> = {
  html: 'text/html',
  htm: 'text/html',
  svg: 'image/svg+xml',
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  gif: 'image/gif',
  webp: 'image/webp',
  avif: 'image/avif',
  bmp: 'image/bmp',
  ico: 'image/x-icon',
  mp4: 'video/mp4',
  m4v: 'video/mp4',
  webm: 'video/webm',
  mov: 'video/quicktime',
  mp3: 'audio/mpeg',
  wav: 'audio/wav',
  m4a: 'audio/mp4',
  aac: 'audio/aac',
  ogg: 'audio/ogg',
  flac: 'audio/flac',
  pdf: 'application/pdf',
};

export const TEXT_TYPE = 'text/plain;charset=utf-8';

// The type of a kind whose path's extension says something else. Image and
// media elements sniff their formats; what matters is that nothing but an
// html artifact is ever typed as HTML.
const TYPE_BY_KIND: Record<ViewerKind, string> = {
  html: 'text/html',
  markdown: TEXT_TYPE,
  code: TEXT_TYPE,
  pdf: 'application/pdf',
  image: 'application/octet-stream',
  video: 'video/mp4',
  audio: 'audio/mpeg',
};

/** Lower-cased text after the last "." of the last path segment. */
export function extensionOf(path: string): string {
  const name = path.split('/').pop() ?? '';
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
}

export function kindOfPath(path: string): ViewerKind {
  return KIND_BY_EXT[extensionOf(path)] ?? 'code';
}

/**
 * The content type of a loaded artifact. The extension decides only when it
 * agrees with the descriptor's kind: a `pdf` item whose path ends in ".html"
 * is typed as a PDF, so its object address never renders HTML in the page's
 * own origin.
 */
export function contentType(d: Pick<ArtifactDescriptor, 'path' | 'kind'>): string {
  const ext = extensionOf(d.path);
  if ((KIND_BY_EXT[ext] ?? 'code') === d.kind) return TYPE_BY_EXT[ext] ?? TEXT_TYPE;
  return TYPE_BY_KIND[d.kind];
}

export function isSvg(d: Pick<ArtifactDescriptor, 'path' | 'kind'>): boolean {
  return d.kind === 'image' && extensionOf(d.path) === 'svg';
}

export function descriptorOf(item: Item | undefined): ArtifactDescriptor | undefined {
  if (!item || item.type !== 'artifact') return undefined;
  const path = typeof item.path === 'string' ? item.path : '';
  if (!path) return undefined;
  const k = typeof item.kind === 'string' ? item.kind : '';
  const kind = (VIEWER_KINDS as readonly string[]).includes(k) ? (k as ViewerKind) : kindOfPath(path);
  const title = (typeof item.title === 'string' && item.title) || path.split('/').filter(Boolean).pop() || path;
  const version = typeof item.version === 'string' && item.version ? item.version : item.id;
  return { path, kind, title, version };
}

export function artifactState(item: Pick<Item, 'action' | 'status'>): ArtifactState {
  if (item.action === 'prepare') return item.status === 'failed' ? 'missing' : 'pending';
  if (item.status === 'in_progress') return 'pending';
  if (item.status === 'failed') return 'failed';
  return 'ready';
}

export const TEXT_KINDS: ReadonlySet<ViewerKind> = new Set(['html', 'markdown', 'code']);

export type ScrollStyle = 'thin' | 'hidden';

const SCROLL_CSS: Record<ScrollStyle, string> = {
  hidden: 'html,body{scrollbar-width:none}::-webkit-scrollbar{display:none;width:0;height:0}',
  thin:
    '::-webkit-scrollbar{width:8px;height:8px}::-webkit-scrollbar-button{display:none}' +
    '::-webkit-scrollbar-track,::-webkit-scrollbar-corner{background:transparent}' +
    '::-webkit-scrollbar-thumb{border-radius:9999px;border:2px solid transparent;background:rgb(128 128 128/.4);background-clip:padding-box}' +
    '::-webkit-scrollbar-thumb:hover{border-width:1px;background-color:rgb(128 128 128/.6)}',
};

export function scrollStyleTag(style: ScrollStyle): string {
  return `<style data-pelmora>${SCROLL_CSS[style]}</style>`;
}

/**
 * Puts the scroll style after the first opening head tag; without one after
 * a leading doctype; without that at the very beginning.
 */
export function injectScrollStyle(html: string, style: ScrollStyle): string {
  const tag = scrollStyleTag(style);
  const head = /<head(?:\s[^>]*)?>/i.exec(html);
  if (head) return html.slice(0, head.index + head[0].length) + tag + html.slice(head.index + head[0].length);
  const doctype = /^\s*<!doctype[^>]*>/i.exec(html);
  if (doctype) return doctype[0] + tag + html.slice(doctype[0].length);
  return tag + html;
}

/** Text for a double-quoted attribute: ampersands and quotation marks as entities. */
export function escapeAttribute(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/"/g, '&quot;');
}

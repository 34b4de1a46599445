// The one Markdown renderer of agent messages, compaction summaries and
// Markdown artifacts. It accepts partial Markdown while text streams. Links
// open only for http, https and mailto; any other address is plain text,
// and so is an image whose address is refused or that fails to load (its
// description, or nothing). An image from another site is not fetched until
// the reader asks for it. Code blocks are highlighted by language and
// have a copy button; every text the renderer shows comes from our catalog.
import { memo, useMemo, useRef, useState, type AnchorHTMLAttributes, type ImgHTMLAttributes, type ReactNode } from 'react';
import { defaultRehypePlugins, parseMarkdownIntoBlocks, Streamdown, type ControlsConfig, type StreamdownProps } from 'streamdown';
import { Image as ImageIcon } from 'lucide-react';
import { useT } from '../locales/I18nContext';
import { safeLinkUrl } from '../lib/safeUrl';
import { codeHighlighter } from './codeHighlight';
import { advance, finish, type StreamBlock, type StreamSplit } from './streamBlocks';

// Footnote references and their way back stay links within the answer.
const FOOTNOTE = /^#user-content-fn(ref)?-[\w-]+$/;

function SafeLink({ href, children, ...rest }: AnchorHTMLAttributes<HTMLAnchorElement> & { node?: unknown }) {
  if (href && FOOTNOTE.test(href))
    return (
      <a href={href} id={rest.id} aria-label={rest['aria-label']} aria-describedby={rest['aria-describedby']} className="pm-link">
        {children}
      </a>
    );
  const url = safeLinkUrl(href);
  if (!url) return <span className="pm-link-text">{children}</span>;
  return (
    <a href={url} target="_blank" rel="noopener noreferrer" className="pm-link">
      {children}
    </a>
  );
}

/** Image addresses that load by themselves: data the answer carries, and object URLs of the page's own files. */
export function loadsByItself(src: string): boolean {
  return /^(data:image\/|blob:)/i.test(src.trim());
}

// Any other address is the answer's own choice (it may come from a page or a
// file the agent read): fetching it would tell that site whatever the address
// carries, so it waits for the reader's click, once per image.
function SafeImage({ src, alt }: ImgHTMLAttributes<HTMLImageElement> & { node?: unknown }) {
  const t = useT();
  const [failed, setFailed] = useState(false);
  const [asked, setAsked] = useState(false);
  if (typeof src !== 'string' || !src || failed) return alt ? <span className="pm-md-alt">{alt}</span> : null;
  if (!asked && !loadsByItself(src))
    return (
      <span className="pm-md-remote" data-testid="remote-image">
        <ImageIcon size={16} aria-hidden="true" className="shrink-0" />
        <span className="min-w-0">
          <span className="block">{alt || t('agent.remoteImage.note')}</span>
          <span className="pm-md-remote-url block">{src}</span>
        </span>
        <button type="button" className="pm-md-remote-load shrink-0" onClick={() => setAsked(true)}>
          {t('agent.remoteImage.load')}
        </button>
      </span>
    );
  return <img src={src} alt={alt ?? ''} loading="lazy" className="pm-md-img" onError={() => setFailed(true)} />;
}

// The renderer's own clean-up, except that a refused link or image becomes
// its plain text rather than an English "[blocked]" marker.
const rehypePlugins = Object.entries(defaultRehypePlugins).map(([name, plugin]) => {
  if (name !== 'harden' || !Array.isArray(plugin)) return plugin;
  const [harden, options] = plugin as [unknown, Record<string, unknown>];
  return [harden, { ...options, linkBlockPolicy: 'text-only', imageBlockPolicy: 'text-only' }];
}) as StreamdownProps['rehypePlugins'];

const controls: ControlsConfig = { code: { copy: true, download: false }, table: false, mermaid: false, image: false };
const plugins = { code: codeHighlighter };
const components = { a: SafeLink, img: SafeImage };
const linkSafety = { enabled: false };

function useTranslations() {
  const t = useT();
  return useMemo(() => ({ copyCode: t('desktop.menu.copy'), copied: t('appearance.copied') }), [t]);
}

function useRemarkRehypeOptions() {
  const t = useT();
  return useMemo(() => ({ footnoteLabel: t('agent.footnotes.title'), footnoteBackLabel: (i: number) => t('agent.footnotes.back', { n: i + 1 }) }), [t]);
}

function Render({ text, streaming, className }: { text: string; streaming: boolean; className?: string }) {
  return (
    <Streamdown
      className={className}
      mode={streaming ? 'streaming' : 'static'}
      parseIncompleteMarkdown={streaming}
      isAnimating={false}
      animated={false}
      controls={controls}
      lineNumbers={false}
      linkSafety={linkSafety}
      rehypePlugins={rehypePlugins}
      plugins={plugins}
      translations={useTranslations()}
      remarkRehypeOptions={useRemarkRehypeOptions()}
      components={components}
    >
      {text}
    </Streamdown>
  );
}

/** A finished block: rendered once, kept while the rest of the answer streams. */
const Finished = memo(function Finished({ text }: { text: string }) {
  return <Render text={text} streaming={false} className="pm-md-block" />;
});

/** Blocks in order, the pieces of one paragraph inline in one run. */
function Blocks({ blocks, open }: { blocks: StreamBlock[]; open?: StreamBlock }) {
  const rows: { key: number; parts: ReactNode[] }[] = [];
  const all = open ? [...blocks, open] : blocks;
  for (const b of all) {
    const part = b === open ? <Render key={b.key} text={b.text} streaming className="pm-md-block" /> : <Finished key={b.key} text={b.text} />;
    if (b.joins && rows.length) rows[rows.length - 1].parts.push(' ', part);
    else rows.push({ key: b.key, parts: [part] });
  }
  return (
    <div className="pm-md space-y-4 whitespace-normal [&>*:first-child]:mt-0 [&>*:last-child]:mb-0">
      {rows.map((r) =>
        r.parts.length === 1 ? (
          r.parts[0]
        ) : (
          <div key={r.key} className="pm-md-run">
            {r.parts}
          </div>
        ),
      )}
    </div>
  );
}

const MarkdownBody = memo(function MarkdownBody({ text, streaming = false }: { text: string; streaming?: boolean }) {
  // Text that streamed here keeps its blocks when the stream ends (the open
  // one is rendered once more, finished); text that arrived whole is
  // rendered in one go.
  const split = useRef<StreamSplit | null>(null);
  if (streaming) split.current = advance(split.current, text, parseMarkdownIntoBlocks);
  const blocks = useMemo(() => (!streaming && split.current ? finish(split.current, text, parseMarkdownIntoBlocks) : null), [streaming, text]);
  if (streaming) return <Blocks blocks={split.current!.done} open={split.current!.open} />;
  if (blocks) return <Blocks blocks={blocks} />;
  return <Render text={text} streaming={false} className="pm-md" />;
});

export default MarkdownBody;

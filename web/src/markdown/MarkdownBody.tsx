// The one Markdown renderer of agent messages, compaction summaries and
// Markdown artifacts. It accepts partial Markdown while text streams. Links
// open only for http, https and mailto; any other address is plain text,
// and so is an image whose address is refused or that fails to load (its
// description, or nothing). An image from another site is not fetched until
// the reader asks for it. Code blocks are highlighted by language and
// have a copy button; every text the renderer shows comes from our catalog.
import { memo, useMemo, useState, type AnchorHTMLAttributes, type ImgHTMLAttributes } from 'react';
import { defaultRehypePlugins, Streamdown, type ControlsConfig, type StreamdownProps } from 'streamdown';
import { Image as ImageIcon } from 'lucide-react';
import { useT } from '../locales/I18nContext';
import { safeLinkUrl } from '../lib/safeUrl';
import { codeHighlighter } from './codeHighlight';

function SafeLink({ href, children }: AnchorHTMLAttributes<HTMLAnchorElement> & { node?: unknown }) {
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

const MarkdownBody = memo(function MarkdownBody({ text, streaming = false }: { text: string; streaming?: boolean }) {
  const t = useT();
  const translations = useMemo(() => ({ copyCode: t('desktop.menu.copy'), copied: t('appearance.copied') }), [t]);
  return (
    <Streamdown
      className="pm-md"
      mode={streaming ? 'streaming' : 'static'}
      parseIncompleteMarkdown={streaming}
      isAnimating={false}
      animated={false}
      controls={controls}
      lineNumbers={false}
      linkSafety={linkSafety}
      rehypePlugins={rehypePlugins}
      plugins={plugins}
      translations={translations}
      components={components}
    >
      {text}
    </Streamdown>
  );
});

export default MarkdownBody;

// The one Markdown renderer of agent messages, compaction summaries and
// Markdown artifacts. It accepts partial Markdown while text streams. Links
// open only for http, https and mailto; any other address is plain text.
import { memo, type AnchorHTMLAttributes } from 'react';
import { Streamdown } from 'streamdown';
import { safeLinkUrl } from '../lib/safeUrl';

function SafeLink({ href, children }: AnchorHTMLAttributes<HTMLAnchorElement> & { node?: unknown }) {
  const url = safeLinkUrl(href);
  if (!url) return <span className="pm-link-text">{children}</span>;
  return (
    <a href={url} target="_blank" rel="noopener noreferrer" className="pm-link">
      {children}
    </a>
  );
}

const MarkdownBody = memo(function MarkdownBody({ text, streaming = false }: { text: string; streaming?: boolean }) {
  return (
    <Streamdown
      className="pm-md"
      mode={streaming ? 'streaming' : 'static'}
      parseIncompleteMarkdown={streaming}
      isAnimating={false}
      animated={false}
      controls={false}
      linkSafety={{ enabled: false }}
      components={{ a: SafeLink }}
    >
      {text}
    </Streamdown>
  );
});

export default MarkdownBody;

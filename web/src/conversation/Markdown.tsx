// The Markdown renderer loads with its own chunk; until it is there the
// text shows as it is.
import { lazy, memo, Suspense } from 'react';

const Body = lazy(() => import('./MarkdownBody'));

export const Markdown = memo(function Markdown({ text, streaming = false }: { text: string; streaming?: boolean }) {
  return (
    <Suspense fallback={<div className="pm-md whitespace-pre-wrap">{text}</div>}>
      <Body text={text} streaming={streaming} />
    </Suspense>
  );
});

// The one Markdown renderer of agent messages, compaction summaries and
// Markdown artifacts. It accepts partial Markdown while text streams. Links
// open only for http, https and mailto; any other address is plain text,
// and so is an image whose address is refused or that fails to load (its
// description, or nothing). An image from another site is not fetched until
// the reader asks for it. Code blocks are highlighted by language and
// have a copy button; every text the renderer shows comes from our catalog.
import { memo, startTransition, useEffect, useLayoutEffect, useMemo, useRef, useState, type AnchorHTMLAttributes, type ImgHTMLAttributes, type ReactNode } from 'react';
import { defaultRehypePlugins, parseMarkdownIntoBlocks, Streamdown, type ControlsConfig, type StreamdownProps } from 'streamdown';
import { Image as ImageIcon } from 'lucide-react';
import { useT } from '../locales/I18nContext';
import { safeLinkUrl } from '../lib/safeUrl';
import { codeHighlighter } from './codeHighlight';
import { advance, parseInPieces, type StreamBlock, type StreamSplit } from './streamBlocks';
import { canDefer, queueUpgrade, watch } from './deferred';
import { BlockWindow, canWindow, WINDOW_TEXT } from './blockWindow';
import { PlainPiece, plainPieces, WindowedPlain } from './plainText';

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

type Attacher = (this: unknown, ...options: unknown[]) => unknown;

/**
 * A plugin with its options bound into one function. The renderer looks up
 * its processor by a key made of its plugins on every render, and a plugin's
 * options go into that key serialized: for the sanitizer, its whole schema,
 * each time a streamed block renders again.
 */
function bound(plugin: unknown): unknown {
  if (!Array.isArray(plugin)) return plugin;
  const [attach, ...options] = plugin as [Attacher, ...unknown[]];
  return function (this: unknown) {
    return attach.call(this, ...options);
  };
}

// The renderer's own clean-up, except that a refused link or image becomes
// its plain text rather than an English "[blocked]" marker.
const rehypePlugins = Object.entries(defaultRehypePlugins).map(([name, plugin]) => {
  if (name !== 'harden' || !Array.isArray(plugin)) return bound(plugin);
  const [harden, options] = plugin as [unknown, Record<string, unknown>];
  return bound([harden, { ...options, linkBlockPolicy: 'text-only', imageBlockPolicy: 'text-only' }]);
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

interface BlockRow {
  key: number;
  blocks: StreamBlock[];
}

/** The blocks in rows: the pieces of one paragraph inline in one run. */
function rowsOf(blocks: StreamBlock[]): BlockRow[] {
  const rows: BlockRow[] = [];
  for (const b of blocks) {
    if (b.joins && rows.length) rows[rows.length - 1] = { key: rows[rows.length - 1].key, blocks: [...rows[rows.length - 1].blocks, b] };
    else rows.push({ key: b.key, blocks: [b] });
  }
  return rows;
}

function Row({ row, open }: { row: BlockRow; open?: StreamBlock }) {
  const parts: ReactNode[] = [];
  for (const b of row.blocks) {
    if (parts.length) parts.push(' ');
    parts.push(b === open ? <Render key={b.key} text={b.text} streaming className="pm-md-block" /> : <Finished key={b.key} text={b.text} />);
  }
  if (parts.length === 1) return <>{parts[0]}</>;
  return <div className="pm-md-run">{parts}</div>;
}

const BLOCKS_CLASS = 'space-y-4 [&>*:first-child]:mt-0 [&>*:last-child]:mb-0';

/** Rows rendered together: a part of the text, rendered (or shown plain) as one. */
const ROWS_PER_PART = 8;
/** Rows of a part of a windowed answer: fewer, larger boxes for the observers to go over. */
const WINDOWED_ROWS_PER_PART = 32;

const sameRows = (a: BlockRow[], b: BlockRow[]) =>
  a.length === b.length && a.every((r, i) => r.key === b[i].key && r.blocks.length === b[i].blocks.length && r.blocks[r.blocks.length - 1].text === b[i].blocks[b[i].blocks.length - 1].text);

/**
 * One part of the text. An eager part is rendered at once; any other shows
 * its plain text until it comes near the viewport (or the page is idle),
 * and is then rendered in a transition: rendering all of a long answer at
 * once (megabytes of it) would hold the page for minutes.
 */
const Part = memo(
  function Part({ rows, eager }: { rows: BlockRow[]; eager: boolean }) {
    const [near, setNear] = useState(() => eager || !canDefer());
    const ref = useRef<HTMLDivElement>(null);
    useEffect(() => {
      if (near || !ref.current) return;
      return watch(ref.current, () => startTransition(() => setNear(true)));
    }, [near]);
    if (!near)
      return (
        <div ref={ref} className="whitespace-pre-wrap">
          {rows.map((r) => r.blocks.map((b) => b.text).join('')).join('')}
        </div>
      );
    return (
      <div className={BLOCKS_CLASS}>
        {rows.map((r) => (
          <Row key={r.key} row={r} />
        ))}
      </div>
    );
  },
  (a, b) => a.eager === b.eager && sameRows(a.rows, b.rows),
);

const rowText = (r: BlockRow) => r.blocks.map((b) => b.text).join('');

/**
 * One part of a windowed answer (see BlockWindow): an empty box of its
 * height while far from the viewport; near it, its plain text at once and
 * then, in its turn, rendered.
 */
const WindowedPart = memo(
  function WindowedPart({ rows, eager, win }: { rows: BlockRow[]; eager: boolean; win: BlockWindow }) {
    const [state, setState] = useState<'hidden' | 'plain' | 'shown'>(eager ? 'shown' : 'hidden');
    const ref = useRef<HTMLDivElement>(null);
    const current = useRef({ state, rows });
    useLayoutEffect(() => {
      current.current = { state, rows };
    });
    useEffect(() => {
      let cancel: (() => void) | null = null;
      const stop = win.observe(ref.current!, {
        key: rows[0].key,
        kind: 'blocks',
        rows: () => current.current.rows.map(rowText),
        state: () => current.current.state,
        near: (near) => {
          cancel?.();
          cancel = null;
          if (!near) return setState('hidden');
          if (current.current.state !== 'hidden') return;
          setState('plain');
          cancel = queueUpgrade(() => {
            cancel = null;
            startTransition(() => setState((s) => (s === 'plain' ? 'shown' : s)));
          });
        },
      });
      return () => {
        cancel?.();
        stop();
      };
      // eslint-disable-next-line react-hooks/exhaustive-deps -- a part keeps its key; its rows are read when needed
    }, [win]);
    if (state === 'hidden')
      return (
        <div
          ref={ref}
          data-part="hidden"
          style={{
            height: win.heightOf(
              ref.current,
              rows[0].key,
              rows.map((r) => rowText(r)),
            ),
          }}
        />
      );
    if (state === 'plain')
      return (
        <div ref={ref} data-part="plain" className="whitespace-pre-wrap">
          {rows.map(rowText).join('')}
        </div>
      );
    return (
      <div ref={ref} data-part="shown" className={BLOCKS_CLASS}>
        {rows.map((r) => (
          <Row key={r.key} row={r} />
        ))}
      </div>
    );
  },
  (a, b) => a.eager === b.eager && a.win === b.win && sameRows(a.rows, b.rows),
);

/**
 * Blocks in order, in parts of a few rows, each rendered once and then kept
 * (so an update does not go over every block of a long answer), the block
 * being written last. The first and the last part are rendered at once, the
 * others when they come near the viewport (see Part). A long answer is
 * windowed: only its parts near the viewport are in the page (see
 * WindowedPart).
 */
function Blocks({ blocks, open, rest }: { blocks: StreamBlock[]; open?: StreamBlock; rest?: { key: number; text: string } }) {
  const rows = rowsOf(blocks);
  let live: BlockRow | null = null;
  if (open) {
    const last = rows[rows.length - 1];
    if (open.joins && last) live = { key: last.key, blocks: [...rows.pop()!.blocks, open] };
    else live = { key: open.key, blocks: [open] };
  }
  const end = blocks.length ? blocks[blocks.length - 1].key + blocks[blocks.length - 1].text.length : 0;
  const windowed = canWindow() && end + (open?.text.length ?? 0) + (rest?.text.length ?? 0) >= WINDOW_TEXT;
  const perPart = windowed ? WINDOWED_ROWS_PER_PART : ROWS_PER_PART;
  const parts: BlockRow[][] = [];
  for (let i = 0; i < rows.length; i += perPart) parts.push(rows.slice(i, i + perPart));
  const [win] = useState(() => new BlockWindow());
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (windowed) win.attach(ref.current!);
  }, [win, windowed]);
  useEffect(() => () => win.disconnect(), [win]);
  return (
    <div ref={ref} className={`pm-md whitespace-normal ${BLOCKS_CLASS}`}>
      {parts.map((p, i) => {
        const eager = i === 0 || (i === parts.length - 1 && !rest);
        return windowed ? <WindowedPart key={p[0].key} rows={p} eager={eager} win={win} /> : <Part key={p[0].key} rows={p} eager={eager} />;
      })}
      {live && <Row key={live.key} row={live} open={open} />}
      {rest && <PlainRest offset={rest.key} text={rest.text} win={windowed ? win : undefined} />}
    </div>
  );
}

/** Top-level blocks of Markdown, long text parsed in pieces. */
const parseBlocks = (text: string) => parseInPieces(text, parseMarkdownIntoBlocks);

/** Parsing per task, in milliseconds and at most in pieces: more new text waits for the next task, shown plain. */
const PARSE_BUDGET_MS = 12;
export const PIECES_PER_TASK = 8;
const budget = () => {
  const until = performance.now() + PARSE_BUDGET_MS;
  return (n: number) => n < PIECES_PER_TASK && performance.now() < until;
};
/** While long text is parsed, what is parsed is shown this often (each showing lays out the page again). */
const SHOW_EVERY_MS = 1000;

/**
 * Text not parsed yet, in plain blocks (see plainPieces): as parsing moves
 * the start on, only the first block changes, and only it is laid out again.
 */
const PlainRest = memo(function PlainRest({ offset, text, win }: { offset: number; text: string; win?: BlockWindow }) {
  const pieces = plainPieces(offset, text);
  return (
    <div data-testid="unparsed">
      {pieces.map((p, i) => (win ? <WindowedPlain key={p.key} at={p.key} text={p.text} win={win} eager={i === pieces.length - 1} /> : <PlainPiece key={p.key} text={p.text} />))}
    </div>
  );
});

/** Finished text over this many characters that arrived whole is rendered by blocks, a part at a time. */
export const LARGE_TEXT = 64 * 1024;

const MarkdownBody = memo(function MarkdownBody({ text, streaming = false }: { text: string; streaming?: boolean }) {
  // Text that streamed here keeps its blocks when the stream ends (the open
  // one is rendered once more, finished), and so does a large text that
  // arrived whole; a smaller one is rendered in one go. The split goes on
  // after the stream (the text may still grow a little as it is revealed):
  // only what follows the finished blocks is parsed again.
  // Long new text is parsed a part at a time, a task each, so that neither
  // a stream that jumped ahead nor a long answer opened whole holds the page.
  // The blocks parsed meanwhile are shown every SHOW_EVERY_MS and at the end.
  const split = useRef<StreamSplit | null>(null);
  const latest = useRef(text);
  latest.current = text;
  const [, show] = useState(0);
  if (streaming || split.current || text.length > LARGE_TEXT) split.current = advance(split.current, text, parseBlocks, budget());
  const s = split.current;
  const rest = s?.rest ? { key: s.prefix.length, text: s.rest } : undefined;
  useEffect(() => {
    if (!s?.rest) return;
    const shown = performance.now();
    let timer: ReturnType<typeof setTimeout>;
    const step = () => {
      const next = advance(split.current, latest.current, parseBlocks, budget());
      split.current = next;
      if (!next.rest || performance.now() - shown >= SHOW_EVERY_MS) show((n) => n + 1);
      else timer = setTimeout(step, 0);
    };
    timer = setTimeout(step, 0);
    return () => clearTimeout(timer);
  }, [s]);
  if (streaming) return <Blocks blocks={s!.done} open={s!.open} rest={rest} />;
  if (s) return <Blocks blocks={s.open.text ? [...s.done, s.open] : s.done} rest={rest} />;
  return <Render text={text} streaming={false} className="pm-md" />;
});

export default MarkdownBody;

// The display area of an artifact: its content by kind, faded in once ready,
// with centred overlays while it is being created, loading or unavailable.
import { useEffect, useRef, useState, type CSSProperties, type ReactNode } from 'react';
import { useT } from '../locales/I18nContext';
import { desktopBridge } from '../client-core/desktopBridge';
import { Markdown } from '../markdown';
import { ARTIFACT_SANDBOX, injectScrollStyle, type ArtifactDescriptor, type ArtifactState, type ScrollStyle } from './descriptor';
import { useObjectUrl, type ArtifactData, type ArtifactLoad } from './load';

/** True once the element has been at least 60 % visible. */
function useSeen(ref: React.RefObject<HTMLElement | null>): boolean {
  const [seen, setSeen] = useState(() => typeof IntersectionObserver === 'undefined');
  useEffect(() => {
    const el = ref.current;
    if (seen || !el) return;
    const io = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.intersectionRatio >= 0.6)) setSeen(true);
      },
      { threshold: [0, 0.6, 1] },
    );
    io.observe(el);
    return () => io.disconnect();
  }, [ref, seen]);
  return seen;
}

/** The address an HTML frame shows in the desktop shell: its own scheme with a permissive policy. */
function useDesktopHtmlUrl(html: string | undefined): { url?: string; failed?: boolean } | undefined {
  const bridge = desktopBridge();
  const [res, setRes] = useState<{ html?: string; url?: string; failed?: boolean }>({});
  useEffect(() => {
    if (!bridge || html === undefined) return;
    let live = true;
    bridge.invoke('desktop:artifact_url', { html }).then(
      (url) => live && setRes(typeof url === 'string' ? { html, url } : { html, failed: true }),
      () => live && setRes({ html, failed: true }),
    );
    return () => {
      live = false;
    };
  }, [bridge, html]);
  if (!bridge) return undefined;
  return res.html === html ? res : {};
}

function HtmlFrame({ d, text, scroll, onReady }: { d: ArtifactDescriptor; text: string; scroll: ScrollStyle; onReady: () => void }) {
  const doc = injectScrollStyle(text, scroll);
  const desktop = useDesktopHtmlUrl(doc);
  if (desktop && !desktop.url && !desktop.failed) return null;
  const common = {
    title: d.title,
    sandbox: ARTIFACT_SANDBOX,
    className: 'h-full w-full border-0',
    style: { background: '#fff', colorScheme: 'light' as const },
    onLoad: onReady,
    'data-testid': 'artifact-frame',
  };
  // Outside the desktop (or when the shell cannot serve it) the text is the
  // frame's document; the sandbox keeps it out of the page's origin.
  return desktop?.url ? <iframe {...common} src={desktop.url} /> : <iframe {...common} srcDoc={doc} />;
}

function Content({ d, data, scroll, onReady }: { d: ArtifactDescriptor; data: ArtifactData; scroll: ScrollStyle; onReady: () => void }) {
  const url = useObjectUrl(d.kind === 'html' || d.kind === 'markdown' || d.kind === 'code' ? undefined : data.blob);
  const readyNow = d.kind !== 'html';
  const ready = useRef(onReady);
  ready.current = onReady;
  useEffect(() => {
    if (readyNow) ready.current();
  }, [readyNow]);
  switch (d.kind) {
    case 'html':
      return <HtmlFrame d={d} text={data.text ?? ''} scroll={scroll} onReady={onReady} />;
    case 'pdf':
      return url ? <iframe title={d.title} src={url} className="h-full w-full border-0" data-testid="artifact-pdf" /> : null;
    case 'image':
      return url ? <img src={url} alt={d.title} className="h-full w-full object-contain p-4" /> : null;
    case 'video':
      return url ? <video src={url} controls playsInline className="h-full w-full" /> : null;
    case 'audio':
      return <div className="flex h-full items-center justify-center px-4">{url && <audio src={url} controls className="w-full max-w-[28rem]" />}</div>;
    case 'markdown':
      return (
        <div className="h-full overflow-auto px-5 py-4 text-[15px]">
          <Markdown text={data.text ?? ''} />
        </div>
      );
    default:
      return <pre className="h-full overflow-auto p-4 text-[12.5px] leading-relaxed whitespace-pre-wrap">{data.text ?? ''}</pre>;
  }
}

function Overlay({ title, hint, shimmer }: { title: string; hint?: string; shimmer?: boolean }) {
  return (
    <div className="pointer-events-none absolute inset-0 flex flex-col items-center justify-center gap-1 text-center" data-testid="artifact-overlay">
      <p className={`text-[14px] font-medium ${shimmer ? 'pm-shimmer' : ''}`}>{title}</p>
      {hint && <p className="text-[12px] text-muted-foreground">{hint}</p>}
    </div>
  );
}

export interface StageProps {
  descriptor: ArtifactDescriptor;
  state: ArtifactState;
  load: ArtifactLoad;
  scroll: ScrollStyle;
  className?: string;
  style?: CSSProperties;
}

export function Stage({ descriptor: d, state, load, scroll, className = '', style }: StageProps) {
  const t = useT();
  const ref = useRef<HTMLDivElement>(null);
  const seen = useSeen(ref);
  // The version on screen stays until the next one reports ready.
  const [shown, setShown] = useState<{ version: string; data: ArtifactData; d: ArtifactDescriptor }>();
  const current = state === 'ready' && load.data ? { version: d.version, data: load.data, d } : undefined;
  const layers: { version: string; data: ArtifactData; d: ArtifactDescriptor; visible: boolean }[] = [];
  if (shown && state === 'ready' && shown.version !== current?.version) layers.push({ ...shown, visible: true });
  if (current) layers.push({ ...current, visible: shown?.version === current.version && shown.data === current.data });

  let overlay: ReactNode = null;
  if (state === 'pending') overlay = <Overlay title={t('agent.artifact.creating')} hint={t('agent.artifact.creatingHint')} shimmer />;
  else if (state === 'missing') overlay = <Overlay title={t('agent.artifact.notCreated')} hint={t('agent.artifact.notCreatedHint')} />;
  else if (state === 'failed' || load.error) overlay = <Overlay title={t('agent.artifact.failed')} hint={t('agent.artifact.failedHint')} />;
  else if (!current || shown?.version !== current.version) overlay = <Overlay title={t('agent.artifact.loading')} shimmer />;

  return (
    <div ref={ref} className={`pm-stage relative overflow-hidden ${className}`} style={style} data-testid="artifact-stage" data-state={load.error ? 'failed' : state}>
      {seen &&
        !load.error &&
        layers.map((l) => (
          <div key={l.version} className={`absolute inset-0 ${l.visible ? 'pm-stage-in' : 'opacity-0'}`}>
            <Content
              d={l.d}
              data={l.data}
              scroll={scroll}
              onReady={() => {
                if (current && l.version === current.version) setShown((s) => (s?.version === current.version && s.data === current.data ? s : current));
              }}
            />
          </div>
        ))}
      {overlay}
    </div>
  );
}

// The composer's smaller parts: the attached images, the mode chip, the
// length counter, and the send (or stop) button.
import { ArrowUp, Loader2, Square, X } from 'lucide-react';
import { useT } from '../locales/I18nContext';
import { COUNT_FROM, MAX_TEXT_CHARS, textLength, type Attachment, type Mode } from './composer';
import { modeIcon } from './PlusMenu';

export function ImageStrip(props: { images: Attachment[]; onRemove: (key: string) => void }) {
  const t = useT();
  return (
    <div className="flex flex-wrap gap-2 p-1">
      {props.images.map((a) => (
        <div key={a.key} className="relative h-16 w-16">
          <img src={a.preview} alt={t('agent.image')} className="h-16 w-16 rounded-lg object-cover" />
          {!a.id && (
            <span className="absolute inset-0 grid place-items-center rounded-lg bg-black/40" aria-label={t('agent.uploading')}>
              <Loader2 size={16} className="animate-spin text-white" />
            </span>
          )}
          <button
            type="button"
            className="absolute -right-1.5 -top-1.5 grid h-5 w-5 place-items-center rounded-full bg-[var(--pm-fg)] text-[var(--pm-bg)]"
            aria-label={t('agent.removeImage')}
            onClick={() => props.onRemove(a.key)}
          >
            <X size={12} />
          </button>
        </div>
      ))}
    </div>
  );
}

/** The mode other than build, with a click back to build. */
export function ModeChip(props: { mode: Mode; onMode: (m: Mode) => void }) {
  const t = useT();
  if (props.mode === 'build') return null;
  const ModeIcon = modeIcon[props.mode];
  const name = t(`agent.composer.modes.${props.mode}`);
  return (
    <button
      type="button"
      className="pm-chip flex h-7 items-center gap-1 rounded-full px-2 text-[12px]"
      data-testid="mode-chip"
      aria-label={t('agent.composer.exitMode', { mode: name })}
      onClick={() => props.onMode('build')}
    >
      <ModeIcon size={13} /> {name} <X size={12} />
    </button>
  );
}

/** Near the server's limit: how long the message is; over it, Send is off. */
export function CharCount({ text }: { text: string }) {
  const t = useT();
  const n = textLength(text);
  if (n < COUNT_FROM) return null;
  const over = n > MAX_TEXT_CHARS;
  return (
    <span
      className={`shrink-0 self-center text-[12px] tabular-nums ${over ? 'pm-danger' : 'text-muted-foreground'}`}
      data-testid="char-count"
      data-over={over || undefined}
      data-tip={t('agent.composer.tooLong', { max: MAX_TEXT_CHARS.toLocaleString() })}
      aria-live="polite"
    >
      {t('agent.composer.count', { count: n.toLocaleString(), max: MAX_TEXT_CHARS.toLocaleString() })}
    </span>
  );
}

export function SendButton(props: { running: boolean; ready: boolean; onStop: () => void; onSend: () => void }) {
  const t = useT();
  return props.running ? (
    <button type="button" className="pm-send grid h-9 w-9 shrink-0 place-items-center rounded-full" aria-label={t('agent.stop')} data-testid="stop" onClick={props.onStop}>
      <Square size={14} fill="currentColor" />
    </button>
  ) : (
    <button
      type="button"
      className="pm-send grid h-9 w-9 shrink-0 place-items-center rounded-full disabled:opacity-40"
      aria-label={t('agent.send')}
      data-testid="send"
      disabled={!props.ready}
      onClick={props.onSend}
    >
      <ArrowUp size={18} />
    </button>
  );
}

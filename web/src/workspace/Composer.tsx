// The message box: text (ComposerBox), modes (Shift+Tab), the plus menu (PlusMenu),
// image attachments where the transport can upload them (useAttachments),
// send and stop.
import { useEffect, useRef, useState, memo } from 'react';
import { ACCEPT, canSend, type ComposerProps } from './composer';
import type { TurnInput } from '../client-core';
import { PlusMenu } from './PlusMenu';
import { ComposerBox } from './ComposerBox';
import { ImageStrip } from './ComposerParts';
import { ComposerTools } from './ComposerTools';
import { useAttachments } from './useAttachments';
import { useAutoGrow } from './useAutoGrow';

export type { ComposerProps } from './composer';

function ComposerView(props: ComposerProps) {
  const [text, setText] = useState('');
  const { upload, images, setImages, sentRef, addFiles, remove } = useAttachments(props.onError);
  const [dragging, setDragging] = useState(false);
  const [sending, setSending] = useState(false);
  const box = useRef<HTMLTextAreaElement>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const stacked = useAutoGrow(box, text);
  // Focused just after the first frame rather than while React commits:
  // focusing needs the page laid out, which by then the frame has done.
  useEffect(() => {
    if (!props.autoFocus) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => box.current?.focus({ preventScroll: true }), 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
    // The box moves between the home screen and the conversation: focus follows.
  }, [props.autoFocus, props.variant]);

  const ready = canSend({ running: props.running, text, images }) && !sending;
  const send = async () => {
    if (!ready) return;
    const input: TurnInput = { text: text.trim(), images: images.filter((a) => a.id).map((a) => a.id!) };
    if (props.mode !== 'build') input.mode = props.mode;
    // The message moves to the conversation's pending bubble at once (it is
    // never shown twice) and comes back here when the turn does not start.
    const sent = { text, images };
    sentRef.current = images;
    setSending(true);
    setText('');
    setImages([]);
    let ok = false;
    try {
      ok = await props.onSend(input);
    } catch {
      ok = false;
    } finally {
      setSending(false);
      sentRef.current = [];
    }
    if (ok) sent.images.forEach((a) => URL.revokeObjectURL(a.preview));
    else {
      // Anything typed meanwhile stays, after the message that came back.
      setText((now) => (now.trim() === '' ? sent.text : `${sent.text}\n${now}`));
      setImages((now) => [...sent.images, ...now]);
    }
    box.current?.focus();
  };

  const isStacked = props.variant === 'home' || images.length > 0 || stacked;
  const plus = <PlusMenu {...props} upload={upload} onUpload={() => fileInput.current?.click()} />;
  return (
    <div
      className={`pm-composer rounded-2xl border bg-[var(--pm-surface)] p-2 shadow-sm ${dragging ? 'border-[var(--pm-accent)]' : 'border-[var(--pm-border)]'}`}
      style={{ viewTransitionName: 'pm-composer' }}
      data-testid="composer"
      data-mode={props.mode}
      onClick={(e) => {
        if (e.target === e.currentTarget) box.current?.focus();
      }}
      onDragOver={(e) => {
        if (!upload || !e.dataTransfer.types.includes('Files')) return;
        e.preventDefault();
        setDragging(true);
      }}
      onDragLeave={() => setDragging(false)}
      onDrop={(e) => {
        setDragging(false);
        if (!e.dataTransfer.files.length) return;
        e.preventDefault();
        // Without uploads (the desktop app) the files would vanish without a word.
        if (!upload) props.onError('attach_unavailable');
        else addFiles(Array.from(e.dataTransfer.files));
      }}
    >
      {images.length > 0 && <ImageStrip images={images} onRemove={remove} />}
      <div className={isStacked ? 'flex flex-col gap-1' : 'flex items-end gap-1'}>
        {!isStacked && plus}
        <ComposerBox
          box={box}
          text={text}
          onText={setText}
          stacked={isStacked}
          home={props.variant === 'home'}
          mode={props.mode}
          onMode={props.onMode}
          onSend={() => void send()}
          onPasteFiles={upload ? addFiles : undefined}
        />
        <ComposerTools stacked={isStacked} plus={plus} text={text} mode={props.mode} onMode={props.onMode} running={props.running} ready={ready} onStop={props.onStop} onSend={() => void send()} />
      </div>
      {upload && (
        <input
          ref={fileInput}
          type="file"
          accept={ACCEPT}
          multiple
          hidden
          data-testid="file-input"
          onChange={(e) => {
            addFiles(Array.from(e.target.files ?? []));
            e.target.value = '';
          }}
        />
      )}
    </div>
  );
}

/** Memoised: it renders again only when its props change. */
export const Composer = memo(ComposerView);

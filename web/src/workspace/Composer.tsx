// The message box: text, modes (Shift+Tab), the plus menu (PlusMenu),
// image attachments where the transport can upload them (useAttachments),
// send and stop.
import { useEffect, useRef, useState } from 'react';
import { useT } from '../locales/I18nContext';
import { ACCEPT, canSend, nextMode, type ComposerProps } from './composer';
import type { TurnInput } from '../client-core';
import { PlusMenu } from './PlusMenu';
import { CharCount, ImageStrip, ModeChip, SendButton } from './ComposerParts';
import { useAttachments } from './useAttachments';
import { useAutoGrow } from './useAutoGrow';

export type { ComposerProps } from './composer';

export function Composer(props: ComposerProps) {
  const t = useT();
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
        if (!upload || !e.dataTransfer.files.length) return;
        e.preventDefault();
        addFiles(Array.from(e.dataTransfer.files));
      }}
    >
      {images.length > 0 && <ImageStrip images={images} onRemove={remove} />}
      <div className={isStacked ? 'flex flex-col gap-1' : 'flex items-end gap-1'}>
        {!isStacked && plusButton()}
        <label htmlFor="pm-composer" className="sr-only">
          {t('agent.placeholder')}
        </label>
        <textarea
          id="pm-composer"
          ref={box}
          rows={1}
          value={text}
          placeholder={t('agent.placeholder')}
          className={`min-w-0 resize-none bg-transparent px-2 py-2 text-[15px] outline-none ${isStacked ? 'w-full flex-none' : 'flex-1'} ${props.variant === 'home' ? 'min-h-14' : 'pm-placeholder-line'}`}
          onChange={(e) => setText(e.target.value)}
          onPaste={(e) => {
            const files = Array.from(e.clipboardData.files);
            if (upload && files.length) {
              e.preventDefault();
              addFiles(files);
            }
          }}
          onKeyDown={(e) => {
            const composing = e.nativeEvent.isComposing || e.keyCode === 229;
            if (e.key === 'Enter' && !e.shiftKey && !composing) {
              e.preventDefault();
              void send();
            } else if (e.key === 'Tab' && e.shiftKey && !e.ctrlKey && !e.altKey && !e.metaKey && !composing) {
              // Only a plain Shift+Tab cycles the mode; with another modifier,
              // or while an input method composes, focus moves back as usual.
              e.preventDefault();
              props.onMode(nextMode(props.mode));
            }
          }}
        />
        {isStacked ? (
          <div className="flex items-center gap-1">
            {plusButton()}
            <ModeChip mode={props.mode} onMode={props.onMode} />
            <span className="flex-1" />
            <CharCount text={text} />
            <SendButton running={props.running} ready={ready} onStop={props.onStop} onSend={() => void send()} />
          </div>
        ) : (
          <>
            <ModeChip mode={props.mode} onMode={props.onMode} />
            <CharCount text={text} />
            <SendButton running={props.running} ready={ready} onStop={props.onStop} onSend={() => void send()} />
          </>
        )}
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

  function plusButton() {
    return <PlusMenu {...props} upload={upload} onUpload={() => fileInput.current?.click()} />;
  }
}

// The message box: text, modes (Shift+Tab), the plus menu, image
// attachments where the transport can upload them, send and stop.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { ArrowUp, Brain, Check, ChevronRight, Hammer, ImagePlus, Loader2, MessageCircleQuestion, NotebookPen, Plus, Square, X } from 'lucide-react';
import { createPortal } from 'react-dom';
import { useT } from '../locales/I18nContext';
import { useTransport } from '../shared/context';
import { ClientError, errorCode } from '../client-core/client-error';
import { ACCEPT, attachError, canSend, COUNT_FROM, decodable, MAX_TEXT_CHARS, MODES, nextMode, textLength, type Attachment, type Mode } from './composer';
import type { Project, TurnInput } from '../client-core';

export interface ComposerProps {
  running: boolean;
  /** Resolves true when the turn started; on false the text and images stay. */
  onSend: (input: TurnInput) => Promise<boolean> | boolean;
  onStop: () => void;
  onError: (code: string) => void;
  autoFocus?: boolean;
  variant: 'thread' | 'home';
  onMemory: () => void;
  mode: Mode;
  onMode: (m: Mode) => void;
  projects?: Project[];
  project?: string;
  onProject?: (id: string | undefined) => void;
}

const modeIcon = { build: Hammer, plan: Brain, ask: MessageCircleQuestion } as const;

function PlusMenu(props: ComposerProps & { upload: boolean; onUpload: () => void; anchor: HTMLButtonElement | null; close: () => void }) {
  const t = useT();
  const ref = useRef<HTMLDivElement>(null);
  const [sub, setSub] = useState<'mode' | 'project' | null>(null);
  const [pos, setPos] = useState<{ left: number; bottom: number } | null>(null);
  useLayoutEffect(() => {
    const r = props.anchor?.getBoundingClientRect();
    if (r) setPos({ left: r.left, bottom: window.innerHeight - r.top + 4 });
    ref.current?.querySelector<HTMLElement>('[data-menu-item]')?.focus({ preventScroll: true });
  }, [props.anchor]);
  useEffect(() => {
    const down = (e: PointerEvent) => {
      if (!ref.current?.contains(e.target as Node) && !props.anchor?.contains(e.target as Node)) props.close();
    };
    document.addEventListener('pointerdown', down, true);
    return () => document.removeEventListener('pointerdown', down, true);
  }, [props]);
  // The items of one menu level, wherever they sit inside it (the submenu
  // owners are wrapped together with their submenus), but not those of a
  // nested submenu.
  const itemsOf = (root: Element | null) => Array.from(root?.querySelectorAll<HTMLElement>('[data-menu-item]') ?? []).filter((el) => el.parentElement?.closest('[role=menu]') === root);
  const focusIn = (root: Element | null, i: number) => {
    const list = itemsOf(root);
    list[(i + list.length) % list.length]?.focus();
  };
  const onKey = (e: React.KeyboardEvent<HTMLDivElement>) => {
    const level = (document.activeElement as HTMLElement | null)?.closest('[role=menu]') ?? null;
    const list = itemsOf(level);
    const i = list.indexOf(document.activeElement as HTMLElement);
    const inSub = level !== ref.current;
    if (e.key === 'ArrowDown') focusIn(level, i + 1);
    else if (e.key === 'ArrowUp') focusIn(level, i - 1);
    else if (e.key === 'Home') focusIn(level, 0);
    else if (e.key === 'End') focusIn(level, list.length - 1);
    else if ((e.key === 'ArrowLeft' || e.key === 'Escape') && inSub) {
      const owner = sub;
      setSub(null);
      ref.current?.querySelector<HTMLElement>(`[data-sub=${owner}]`)?.focus();
    } else if (e.key === 'Escape') {
      props.close();
      props.anchor?.focus();
    } else if (e.key === 'Tab') {
      props.close();
      return;
    } else return;
    e.preventDefault();
    e.stopPropagation();
  };
  const openSub = (which: 'mode' | 'project') => {
    setSub(which);
    requestAnimationFrame(() => focusIn(ref.current?.querySelector(`[data-submenu=${which}]`) ?? null, 0));
  };
  const item = 'pm-menu-item';
  const newChat = !!props.onProject && (props.projects?.length ?? 0) > 0;
  return createPortal(
    <div
      ref={ref}
      role="menu"
      aria-label={t('agent.composer.plus')}
      className="pm-pop pm-menu"
      data-shown=""
      style={{ position: 'fixed', left: pos?.left ?? -9999, bottom: pos?.bottom ?? -9999, overflow: 'visible' }}
      onKeyDown={onKey}
      data-testid="plus-menu"
    >
      {props.upload && (
        <>
          <button type="button" role="menuitem" data-menu-item="" className={item} onClick={() => (props.close(), props.onUpload())}>
            <span className="pm-menu-icon">
              <ImagePlus size={16} />
            </span>
            {t('agent.composer.upload')}
          </button>
          <div className="pm-menu-sep" role="separator" />
        </>
      )}
      {(['mode', ...(newChat ? ['project'] : [])] as ('mode' | 'project')[]).map((which) => (
        <div key={which} className="relative" onPointerEnter={() => setSub(which)}>
          <button
            type="button"
            role="menuitem"
            aria-haspopup="menu"
            aria-expanded={sub === which}
            data-menu-item=""
            data-sub={which}
            className={item}
            onClick={() => openSub(which)}
            onKeyDown={(e) => {
              if (e.key === 'ArrowRight' || e.key === 'Enter' || e.key === ' ') {
                e.preventDefault();
                e.stopPropagation();
                openSub(which);
              }
            }}
          >
            <span className="pm-menu-icon">{which === 'mode' ? <Hammer size={16} /> : <NotebookPen size={16} />}</span>
            <span className="flex-1 text-left">{which === 'mode' ? t('agent.composer.mode') : t('agent.composer.project')}</span>
            <ChevronRight size={14} />
          </button>
          {sub === which && (
            <div role="menu" data-submenu={which} className="pm-pop pm-menu absolute bottom-0 left-full ml-1" data-shown="">
              {which === 'mode'
                ? MODES.map((m) => {
                    const Icon = modeIcon[m];
                    return (
                      <button
                        key={m}
                        type="button"
                        role="menuitemradio"
                        aria-checked={props.mode === m}
                        data-menu-item=""
                        className={`${item} pm-tall`}
                        onClick={() => {
                          props.onMode(m);
                          props.close();
                        }}
                      >
                        <span className="pm-menu-icon">{props.mode === m ? <Check size={16} /> : <Icon size={16} />}</span>
                        <span className="flex flex-col text-left">
                          <span>{t(`agent.composer.modes.${m}`)}</span>
                          <span className="text-[11px] text-[var(--pm-muted-fg)]">{t(`agent.composer.modeHints.${m}`)}</span>
                        </span>
                      </button>
                    );
                  })
                : [
                    ...(props.projects ?? []).map((p) => (
                      <button
                        key={p.id}
                        type="button"
                        role="menuitemradio"
                        aria-checked={props.project === p.id}
                        data-menu-item=""
                        className={item}
                        onClick={() => (props.onProject?.(p.id), props.close())}
                      >
                        <span className="pm-menu-icon">{props.project === p.id && <Check size={16} />}</span>
                        {p.name}
                      </button>
                    )),
                    <div key="sep" className="pm-menu-sep" role="separator" />,
                    <button
                      key="none"
                      type="button"
                      role="menuitemradio"
                      aria-checked={!props.project}
                      data-menu-item=""
                      className={item}
                      onClick={() => (props.onProject?.(undefined), props.close())}
                    >
                      <span className="pm-menu-icon">{!props.project && <Check size={16} />}</span>
                      {t('agent.composer.noProject')}
                    </button>,
                  ]}
            </div>
          )}
        </div>
      ))}
      <button type="button" role="menuitem" aria-disabled="true" data-menu-item="" className={item} data-tip={t('agent.composer.soon')}>
        <span className="pm-menu-icon" />
        {t('agent.composer.skills')}
      </button>
      <button type="button" role="menuitem" aria-disabled="true" data-menu-item="" className={item} data-tip={t('agent.composer.soon')}>
        <span className="pm-menu-icon" />
        {t('agent.composer.mcp')}
      </button>
      <button type="button" role="menuitem" data-menu-item="" className={item} onClick={() => (props.close(), props.onMemory())}>
        <span className="pm-menu-icon">
          <NotebookPen size={16} />
        </span>
        {t('agent.composer.memory')}
      </button>
    </div>,
    document.body,
  );
}

export function Composer(props: ComposerProps) {
  const t = useT();
  const transport = useTransport();
  const upload = !!transport.upload;
  const [text, setText] = useState('');
  const [images, setImages] = useState<Attachment[]>([]);
  const [menu, setMenu] = useState(false);
  const [stacked, setStacked] = useState(false);
  const [dragging, setDragging] = useState(false);
  const [sending, setSending] = useState(false);
  const box = useRef<HTMLTextAreaElement>(null);
  const plus = useRef<HTMLButtonElement>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const imagesRef = useRef(images);
  imagesRef.current = images;
  // The images of a message being sent: out of the box, not yet released.
  const sentRef = useRef<Attachment[]>([]);

  const measure = () => {
    const el = box.current;
    if (!el) return;
    if (el.value === '') {
      // An empty box has its natural height: nothing to measure (and no
      // layout forced while the page first renders).
      el.style.height = '';
      el.style.overflowY = 'hidden';
      setStacked(false);
      return;
    }
    el.style.height = 'auto';
    const h = Math.min(el.scrollHeight, 240);
    el.style.height = `${h}px`;
    el.style.overflowY = el.scrollHeight > 240 ? 'auto' : 'hidden';
    if (h > 44) setStacked(true);
  };
  useLayoutEffect(measure, [text]);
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
  useEffect(() => {
    const el = box.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    // The first report gives the width the box has: nothing to measure yet.
    let w: number | undefined;
    const ro = new ResizeObserver(() => {
      const now = el.clientWidth;
      if (w !== undefined && now !== w) measure();
      w = now;
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  useEffect(
    () => () => {
      for (const a of [...imagesRef.current, ...sentRef.current]) URL.revokeObjectURL(a.preview);
    },
    [],
  );

  const addFiles = (files: File[]) => {
    if (!upload) return;
    let count = imagesRef.current.length;
    for (const f of files) {
      const err = attachError(f, count);
      if (err) {
        props.onError(err);
        continue;
      }
      count++;
      const a: Attachment = { key: crypto.randomUUID(), preview: URL.createObjectURL(f) };
      setImages((l) => [...l, a]);
      // Called on the transport (its methods use `this`); an async wrapper
      // turns a synchronous throw into a rejection, so one bad file never
      // stops the rest of the selection.
      (async () => {
        if (!(await decodable(f))) throw new ClientError('bad_image');
        return transport.upload!(f);
      })()
        .then((res) => setImages((l) => l.map((x) => (x.key === a.key ? { ...x, id: String(res.id) } : x))))
        .catch((e: unknown) => {
          props.onError(errorCode(e));
          URL.revokeObjectURL(a.preview);
          setImages((l) => l.filter((x) => x.key !== a.key));
        });
    }
  };
  const remove = (key: string) =>
    setImages((l) => {
      const a = l.find((x) => x.key === key);
      if (a) URL.revokeObjectURL(a.preview);
      return l.filter((x) => x.key !== key);
    });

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
  const ModeIcon = modeIcon[props.mode];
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
      {images.length > 0 && (
        <div className="flex flex-wrap gap-2 p-1">
          {images.map((a) => (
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
                onClick={() => remove(a.key)}
              >
                <X size={12} />
              </button>
            </div>
          ))}
        </div>
      )}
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
            {modeChip()}
            <span className="flex-1" />
            {counter()}
            {sendButton()}
          </div>
        ) : (
          <>
            {modeChip()}
            {counter()}
            {sendButton()}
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
      {menu && <PlusMenu {...props} upload={upload} onUpload={() => fileInput.current?.click()} anchor={plus.current} close={() => setMenu(false)} />}
    </div>
  );

  function plusButton() {
    return (
      <button
        ref={plus}
        type="button"
        className="pm-icon-btn h-9 w-9 shrink-0 rounded-full"
        aria-label={t('agent.composer.plus')}
        aria-haspopup="menu"
        aria-expanded={menu}
        data-testid="plus"
        onClick={() => setMenu((m) => !m)}
      >
        <Plus size={18} />
      </button>
    );
  }
  function modeChip() {
    if (props.mode === 'build') return null;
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
  // Near the server's limit: how long the message is; over it, Send is off.
  function counter() {
    const n = textLength(text);
    if (n < COUNT_FROM) return null;
    const over = n > MAX_TEXT_CHARS;
    return (
      <span
        className={`shrink-0 self-center text-[12px] tabular-nums ${over ? 'pm-danger' : 'text-[var(--pm-muted-fg)]'}`}
        data-testid="char-count"
        data-over={over || undefined}
        data-tip={t('agent.composer.tooLong', { max: MAX_TEXT_CHARS.toLocaleString() })}
        aria-live="polite"
      >
        {t('agent.composer.count', { count: n.toLocaleString(), max: MAX_TEXT_CHARS.toLocaleString() })}
      </span>
    );
  }
  function sendButton() {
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
        disabled={!ready}
        onClick={() => void send()}
      >
        <ArrowUp size={18} />
      </button>
    );
  }
}

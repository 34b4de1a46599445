// The live shell of a cloud sandbox: a terminal emulator (loaded on first
// use) connected to the sandbox's terminal socket.
import { useEffect, useRef } from 'react';
import { useTransport } from '../shared/context';
import { errorCode } from '../client-core/clientError';

export type ShellStatus = 'connecting' | 'open' | 'closed' | 'error';

/** rgba() of a CSS colour at the given opacity, resolved through the element's style. */
function withAlpha(el: HTMLElement, color: string, alpha: number): string {
  const probe = document.createElement('span');
  probe.style.color = color;
  probe.style.display = 'none';
  el.appendChild(probe);
  const rgb = getComputedStyle(probe).color;
  probe.remove();
  const m = /rgba?\(([\d.]+)[,\s]+([\d.]+)[,\s]+([\d.]+)/.exec(rgb);
  return m ? `rgba(${m[1]}, ${m[2]}, ${m[3]}, ${alpha})` : `rgba(79, 142, 247, ${alpha})`;
}

function themeOf(el: HTMLElement) {
  const cs = getComputedStyle(el);
  return {
    background: cs.backgroundColor,
    foreground: cs.color,
    cursor: cs.color,
    selectionBackground: withAlpha(el, 'var(--pm-accent)', 0.3),
  };
}

/** The shell's state; a failed connection says why (an error code). */
export default function TerminalShell({ threadId, visible, onStatus }: { threadId: string; visible: boolean; onStatus: (s: ShellStatus, code?: string) => void }) {
  const transport = useTransport();
  const box = useRef<HTMLDivElement>(null);
  const status = useRef(onStatus);
  status.current = onStatus;
  const visibleRef = useRef(visible);
  visibleRef.current = visible;
  const fitRef = useRef<(() => void) | null>(null);

  useEffect(() => {
    const el = box.current;
    if (!el || !transport.openTerminal) return;
    let dead = false;
    let opened = false;
    const cleanups: (() => void)[] = [];
    const set = (s: ShellStatus, code?: string) => !dead && status.current(s, code);
    set('connecting');
    (async () => {
      const [{ Terminal }, { FitAddon }, { WebLinksAddon }] = await Promise.all([
        import('@xterm/xterm'),
        import('@xterm/addon-fit'),
        import('@xterm/addon-web-links'),
        import('@xterm/xterm/css/xterm.css'),
      ]);
      if (dead) return;
      const term = new Terminal({
        fontFamily: getComputedStyle(el).fontFamily,
        fontSize: 13,
        lineHeight: 1.25,
        cursorBlink: true,
        scrollback: 5000,
        theme: themeOf(el),
      });
      cleanups.push(() => term.dispose());
      const fit = new FitAddon();
      term.loadAddon(fit);
      term.loadAddon(new WebLinksAddon());
      term.open(el);
      // Ctrl+Shift+C copies the selection (Ctrl+C stays the shell's interrupt).
      term.attachCustomKeyEventHandler((e) => {
        if (!(e.ctrlKey && e.shiftKey && !e.altKey && !e.metaKey && e.code === 'KeyC')) return true;
        if (e.type === 'keydown') {
          const text = term.getSelection();
          if (text) void navigator.clipboard?.writeText(text).catch(() => {});
        }
        e.preventDefault();
        return false;
      });
      const refit = () => {
        if (visibleRef.current && el.clientWidth > 0 && el.clientHeight > 0) {
          try {
            fit.fit();
          } catch {
            // not laid out yet
          }
        }
      };
      fitRef.current = refit;
      refit();
      const ro = new ResizeObserver(refit);
      ro.observe(el);
      cleanups.push(() => ro.disconnect());
      const mo = new MutationObserver(() => (term.options.theme = themeOf(el)));
      mo.observe(document.documentElement, { attributes: true, attributeFilter: ['class', 'data-mode', 'data-theme', 'style'] });
      cleanups.push(() => mo.disconnect());

      const url = await transport.openTerminal!(threadId, { cols: term.cols, rows: term.rows });
      if (dead) return;
      const ws = new WebSocket(url);
      ws.binaryType = 'arraybuffer';
      cleanups.push(() => ws.close());
      const enc = new TextEncoder();
      ws.onopen = () => {
        opened = true;
        set('open');
        term.focus();
      };
      ws.onmessage = (e) => term.write(typeof e.data === 'string' ? e.data : new Uint8Array(e.data as ArrayBuffer));
      ws.onclose = () => set(opened ? 'closed' : 'error', opened ? undefined : 'network');
      const d1 = term.onData((d) => ws.readyState === WebSocket.OPEN && ws.send(enc.encode(d)));
      const d2 = term.onResize(({ cols, rows }) => ws.readyState === WebSocket.OPEN && ws.send(JSON.stringify({ type: 'resize', cols, rows })));
      cleanups.push(
        () => d1.dispose(),
        () => d2.dispose(),
      );
    })().catch((err: unknown) => set(opened ? 'closed' : 'error', errorCode(err)));
    return () => {
      dead = true;
      fitRef.current = null;
      for (const c of cleanups.reverse()) c();
    };
  }, [threadId, transport]);

  useEffect(() => {
    if (visible) fitRef.current?.();
  }, [visible]);

  return (
    <div className="h-full w-full bg-[var(--pm-bg)] p-2">
      <div ref={box} className="h-full w-full bg-[var(--pm-bg)] font-mono text-[var(--pm-fg)]" data-testid="terminal-shell" />
    </div>
  );
}

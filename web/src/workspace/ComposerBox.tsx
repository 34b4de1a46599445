// The composer's text box: Enter sends, plain Shift+Tab cycles the mode,
// pasted images are attached where the transport can upload them.
import type { RefObject } from 'react';
import { useT } from '../locales/I18nContext';
import { nextMode, type Mode } from './composer';

export function ComposerBox(props: {
  box: RefObject<HTMLTextAreaElement | null>;
  text: string;
  onText: (text: string) => void;
  stacked: boolean;
  home: boolean;
  mode: Mode;
  onMode: (mode: Mode) => void;
  onSend: () => void;
  onPasteFiles?: (files: File[]) => void;
}) {
  const t = useT();
  return (
    <>
      <label htmlFor="pm-composer" className="sr-only">
        {t('agent.placeholder')}
      </label>
      <textarea
        id="pm-composer"
        ref={props.box}
        rows={1}
        value={props.text}
        placeholder={t('agent.placeholder')}
        className={`min-w-0 resize-none bg-transparent px-2 py-2 text-[15px] outline-none ${props.stacked ? 'w-full flex-none' : 'flex-1'} ${props.home ? 'min-h-14' : 'pm-placeholder-line'}`}
        onChange={(e) => props.onText(e.target.value)}
        onPaste={(e) => {
          const files = Array.from(e.clipboardData.files);
          if (props.onPasteFiles && files.length) {
            e.preventDefault();
            props.onPasteFiles(files);
          }
        }}
        onKeyDown={(e) => {
          const composing = e.nativeEvent.isComposing || e.keyCode === 229;
          if (e.key === 'Enter' && !e.shiftKey && !composing) {
            e.preventDefault();
            props.onSend();
          } else if (e.key === 'Tab' && e.shiftKey && !e.ctrlKey && !e.altKey && !e.metaKey && !composing) {
            // Only a plain Shift+Tab cycles the mode; with another modifier,
            // or while an input method composes, focus moves back as usual.
            e.preventDefault();
            props.onMode(nextMode(props.mode));
          }
        }}
      />
    </>
  );
}

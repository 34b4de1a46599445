// The composer's row of tools beside or under the text: mode chip, length
// counter and send (or stop); stacked under the text, the plus menu leads
// it and a spacer pushes the counter and send to the end.
import type { ReactNode } from 'react';
import { type Mode } from './composer';
import { CharCount, ModeChip, SendButton } from './ComposerParts';

export function ComposerTools(props: {
  stacked: boolean;
  plus: ReactNode;
  text: string;
  mode: Mode;
  onMode: (mode: Mode) => void;
  running: boolean;
  ready: boolean;
  onStop: () => void;
  onSend: () => void;
}) {
  const tools = (
    <>
      <ModeChip mode={props.mode} onMode={props.onMode} />
      {props.stacked && <span className="flex-1" />}
      <CharCount text={props.text} />
      <SendButton running={props.running} ready={props.ready} onStop={props.onStop} onSend={props.onSend} />
    </>
  );
  return props.stacked ? (
    <div className="flex items-center gap-1">
      {props.plus}
      {tools}
    </div>
  ) : (
    tools
  );
}

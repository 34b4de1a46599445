// One turn: the user's message, the fold header ("Worked for ..."), the
// work and messages, the usage footer and a status line.
import { memo, useContext, useEffect, useRef, useState, type ReactNode } from 'react';
import { ChevronRight, ListTree } from 'lucide-react';
import { useT } from '../locales/I18nContext';
import { errorText } from '../locales/errorText';
import { Collapsible, useClock } from '../design-system';
import type { TurnEntry } from '../client-core';
import { foldArtifacts, foldPlan, liveActivity, segmentItems, turnDuration, workSummary, type FlowItem, type Segment } from './flow';
import { durationText } from '../shared/duration';
import { ItemView } from './ItemView';
import { UsageFooter } from './UsageFooter';
import { useKept } from './kept';
import { TurnWindowContext } from './turnWindow';

function WorkGroup({ items, live }: { items: FlowItem[]; live: boolean }) {
  const t = useT();
  // Shown as it streamed in until rendered again (the fold closed and
  // opened, the turn back near the viewport): then as a group.
  const [wasLive] = useState(live);
  const [open, setOpen] = useKept(`group:${items[0].id}`, false);
  if (wasLive || items.length === 1) {
    return (
      <div className="flex flex-col gap-2">
        {items.map((it) => (
          <div key={it.id} className={wasLive ? 'pm-enter' : undefined}>
            <ItemView item={it} />
          </div>
        ))}
      </div>
    );
  }
  return (
    <div data-testid="work-group">
      <button type="button" className="group flex items-center gap-2 text-ui text-muted-foreground" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        <ListTree size={14} aria-hidden />
        <span>{workSummary(items, t)}</span>
        <ChevronRight size={14} className={`pm-chevron ${open ? 'rotate-90' : ''}`} aria-hidden />
      </button>
      <Collapsible open={open}>
        <div className="ml-1.5 mt-2 flex flex-col gap-2 border-l border-[var(--pm-border)] pl-3">
          {items.map((it) => (
            <ItemView key={it.id} item={it} />
          ))}
        </div>
      </Collapsible>
    </div>
  );
}

function SegmentView({ seg, live }: { seg: Segment; live: boolean }) {
  if (seg.kind === 'work') return <WorkGroup items={seg.items} live={live} />;
  return <ItemView item={seg.items[0]} />;
}

/** A collapsible row of the turn; opens with the fold. */
function Row({ open, first, enter, children }: { open: boolean; first: boolean; enter: boolean; children: ReactNode }) {
  return (
    <Collapsible open={open} className={enter ? 'pm-enter' : undefined}>
      <div className={first ? undefined : 'pt-5'}>{children}</div>
    </Collapsible>
  );
}

/**
 * The turn's section. In a thread's window, a finished turn that is not
 * pinned (one of the newest) is a spacer of its last height while it is far
 * from the viewport. A turn with an artifact card stays rendered (its frame
 * would load again, losing what the reader did in it), and so does one in
 * which the reader loaded a remote image.
 */
function TurnFlowInner({ entry, fold = true, pinned = false }: { entry: TurnEntry; fold?: boolean; pinned?: boolean }) {
  const win = useContext(TurnWindowContext);
  const ref = useRef<HTMLElement>(null);
  const turn = entry.turn;
  // The spacer's height while far from the viewport, else 0.
  const [far, setFar] = useState(0);
  const [held, setHeld] = useKept(`held:${turn.id}`, false);
  useEffect(() => {
    const el = ref.current;
    if (!win || !el) return;
    return win.observe(el, setFar);
  }, [win]);
  const spaced = far > 0 && !pinned && !held && turn.status !== 'running' && !entry.items.some((i) => i.type === 'artifact' && !!i.path);
  return (
    <section
      ref={ref}
      className="pm-turn"
      data-testid="turn"
      data-status={turn.status}
      data-spaced={spaced || undefined}
      style={spaced ? { height: far } : undefined}
      onClickCapture={(e) => {
        if (!held && (e.target as Element).closest?.('[data-testid=remote-image]')) setHeld(true);
      }}
    >
      {!spaced && <TurnBody entry={entry} fold={fold} />}
    </section>
  );
}

function TurnBody({ entry, fold }: { entry: TurnEntry; fold: boolean }) {
  const t = useT();
  const turn = entry.turn;
  const running = turn.status === 'running';
  const liveAtMount = useRef(running).current;
  // Closing after the turn ends is not the reader's doing: not kept.
  const [open, setOpen, setOpenUnkept] = useKept(`fold:${turn.id}`, running);
  const [settled, setSettled] = useState(!running);
  const touched = useRef(false);

  useEffect(() => {
    if (!liveAtMount || running) return;
    const timer = setTimeout(() => {
      if (!touched.current) setOpenUnkept(false);
      setSettled(true);
    }, 700);
    return () => clearTimeout(timer);
  }, [running, liveAtMount, setOpenUnkept]);

  const now = useClock(running);
  const items = foldArtifacts(entry.items, running);
  const segs = segmentItems(items);
  const plan = foldPlan(segs, { fold, running, hasUsage: !!turn.usage });
  const duration = turnDuration(turn);

  let label: ReactNode;
  if (running) {
    const started = turn.created_at ? Date.parse(turn.created_at) : NaN;
    label = (
      <>
        <span className="pm-shimmer">{t(`agent.flow.live.${liveActivity(items)}`)}</span>
        {Number.isFinite(started) && <span className="ml-2 tabular-nums text-[var(--pm-faint-fg)]">{durationText(Math.max(0, now - started), t)}</span>}
      </>
    );
  } else if (duration !== undefined) {
    label = t('agent.flow.worked', { time: durationText(duration, t) });
  } else {
    label = t('agent.flow.workedShort');
  }

  const footerShown = !running && !!turn.usage && (!plan.applies || (open && settled));
  const footer =
    turn.usage && !running ? (
      <Row key="usage" open={footerShown} first={false} enter={false}>
        <UsageFooter usage={turn.usage} at={turn.completed_at} keep={turn.id} />
      </Row>
    ) : null;

  const rows: ReactNode[] = [];
  const hasUser = plan.m === 1;
  segs.slice(0, plan.m).forEach((s, i) =>
    rows.push(
      <Row key={`s${i}`} open first={i === 0} enter={false}>
        <SegmentView seg={s} live={false} />
      </Row>,
    ),
  );
  if (plan.applies) {
    rows.push(
      <Row key="header" open first={!hasUser} enter={liveAtMount}>
        <button
          type="button"
          data-testid="fold-header"
          aria-expanded={open}
          className="group flex items-center gap-1.5 text-ui text-muted-foreground"
          onClick={() => {
            touched.current = true;
            setOpen((o) => !o);
          }}
        >
          <span>{label}</span>
          <ChevronRight size={14} className={`pm-chevron ${open ? 'rotate-90' : ''}`} aria-hidden />
        </button>
      </Row>,
    );
    if (plan.lastWork < 0 && footer) rows.push(footer);
  }
  for (let i = plan.m; i < segs.length; i++) {
    const s = segs[i];
    const isLive = running && i === segs.length - 1;
    rows.push(
      <Row key={s.items[0].id} open={!plan.folded[i] || open} first={rows.length === 0} enter={liveAtMount && rows.length > 0}>
        <SegmentView seg={s} live={isLive} />
      </Row>,
    );
    if (i === plan.lastWork && footer) rows.push(footer);
  }
  if (!plan.applies && footer) rows.push(footer);
  // How the turn ended, when that needs saying: interrupted, failed, or
  // finished with only reasoning (rather than a bare "Worked for 1s").
  const answered = entry.items.some((i) => i.type !== 'user_message' && i.type !== 'reasoning' && (i.type !== 'agent_message' || !!i.text?.trim()));
  let status: { text: string; alert?: boolean } | null = null;
  if (turn.status === 'interrupted') status = { text: t('agent.interrupted') };
  else if (turn.status === 'failed') status = { text: turn.error === 'model_error' || turn.error === 'rate_limited' ? errorText(t, turn.error) : t('agent.failed'), alert: true };
  else if (turn.status === 'completed' && !answered) status = { text: t('agent.flow.noAnswer') };
  if (status)
    rows.push(
      <Row key="status" open first={false} enter={liveAtMount}>
        <p role={status.alert ? 'alert' : undefined} className={status.alert ? 'pm-alert rounded-lg px-3 py-2 text-ui' : 'text-ui text-muted-foreground'} data-testid="turn-status">
          {status.text}
        </p>
      </Row>,
    );
  return rows;
}

export const TurnFlow = memo(TurnFlowInner);

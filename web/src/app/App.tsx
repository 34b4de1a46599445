// The application root: the title bar, then the sign-in screen or the
// workspace; the preferences controller; showing the desktop window after
// the first frame and the update timers.
import { useEffect, useMemo, useRef, useState } from 'react';
import { storePrefs, type Prefs } from '../appearance/prefs';
import { applyPrefs } from '../appearance/themeEngine';
import { THEMES } from '../appearance/themes';
import { ThreadStore, errorCode, type Transport } from '../client-core';
import type { FirstLoads } from '../client-core/firstLoads';
import { confirmBox, isDesktop, pickFolder, updateBridge, win, SignInScreen, AgentStopped, TitleBar, UpdateFooterEntry, UpdateController } from '../desktop';
import { probeCloud } from '../panel';
import { TooltipLayerRoot } from '../design-system';
import { AccountMenu } from '../settings';
import { RequestProvider } from '../lib/requests';
import { dispatchCommand } from '../shared/commands';
import { Workspace } from '../workspace';
import { I18nContext } from '../locales/I18nContext';
import type { Translate } from '../locales/i18n';
import { PrefsContext, SlotsContext, TransportContext, type PrefsController } from '../shared/context';

// One update state per page.
let pageUpdates: UpdateController | null = null;
const updatesOf = () => (pageUpdates ??= new UpdateController(updateBridge()));

export function App(props: { transport: Transport; t: Translate; lang: string; initialPrefs: Prefs; desktop?: boolean; first?: FirstLoads }) {
  const desktop = props.desktop ?? isDesktop();
  const [signIn, setSignIn] = useState<'checking' | 'out' | 'in'>(desktop ? 'checking' : 'in');
  const [prefs, setPrefsState] = useState(props.initialPrefs);
  const updates = updatesOf();
  // The first answers the page asked for before this code loaded go to the store.
  const store = useMemo(() => new ThreadStore(props.transport, undefined, props.first), [props.transport, props.first]);
  // In a browser, "cloud" once the server shows that it serves the sandbox routes.
  const [target, setTarget] = useState<'local' | 'cloud'>('local');
  useEffect(() => {
    const base = props.transport.baseUrl;
    if (desktop || !props.transport.openTerminal || !base) return;
    let live = true;
    void probeCloud(base).then((cloud) => live && cloud && setTarget('cloud'));
    return () => {
      live = false;
    };
  }, [desktop, props.transport]);
  useEffect(() => () => store.dispose(), [store]);
  // A link nothing on this computer can open: the page says so.
  useEffect(() => win.onOpenFailed(() => store.report('open_failed')), [store]);
  // The desktop's server has ended for good (it is not started again).
  const [stopped, setStopped] = useState(false);
  useEffect(() => {
    let live = true;
    props.transport.onStopped?.(() => live && setStopped(true));
    return () => {
      live = false;
    };
  }, [props.transport]);
  // An update ends the program and every conversation with it: while a turn
  // runs, the user is asked first.
  const t = props.t;
  useEffect(() => updates.setGuard(async () => !store.turnRunning() || (await confirmBox(t('desktop.update.confirmRunning')))), [updates, store, t]);

  useEffect(() => {
    if (signIn !== 'checking') return;
    const transport = props.transport;
    if (!transport.call) return setSignIn('out');
    // Called on the transport itself: its methods need their object.
    transport
      .call('auth/status', {})
      .then((r) => setSignIn((r as { signed_in?: boolean })?.signed_in ? 'in' : 'out'))
      // A server that is gone says nothing about the sign-in.
      .catch((e: unknown) => errorCode(e) !== 'agent_stopped' && setSignIn('out'));
  }, [signIn, props.transport]);

  const once = useRef(false);
  useEffect(() => {
    if (once.current) return;
    once.current = true;
    if (desktop) requestAnimationFrame(() => void win.show());
    updates.startTimers();
  }, [desktop, updates]);

  const controller: PrefsController = useMemo(
    () => ({
      themes: THEMES,
      prefs,
      setPrefs: (p) => {
        setPrefsState(p);
        applyPrefs(p);
        storePrefs(p);
      },
      preview: (p) => applyPrefs(p ?? prefs),
      lang: props.lang,
      languages: [props.lang],
      setLang: () => {},
    }),
    [prefs, props.lang],
  );

  const footer = (
    <>
      <UpdateFooterEntry updates={updates} />
      <AccountMenu onSettings={() => dispatchCommand('settings')} />
    </>
  );

  return (
    <I18nContext.Provider value={props.t}>
      <PrefsContext.Provider value={controller}>
        <TransportContext.Provider value={props.transport}>
          <SlotsContext.Provider value={{ sidebarFooter: footer }}>
            <RequestProvider>
              <TooltipLayerRoot />
              <div className="pm-app flex h-[100dvh] flex-col">
                <TitleBar signedIn={signIn === 'in'} updates={updates} />
                {stopped && <AgentStopped />}
                {signIn === 'out' && !stopped && props.transport.call && <SignInScreen call={props.transport.call.bind(props.transport)} onDone={() => setSignIn('in')} />}
                {signIn === 'in' && <Workspace client={store} target={target} pickFolder={desktop ? pickFolder : undefined} confirm={desktop ? confirmBox : undefined} />}
              </div>
            </RequestProvider>
          </SlotsContext.Provider>
        </TransportContext.Provider>
      </PrefsContext.Provider>
    </I18nContext.Provider>
  );
}

// Page start-up before the first render: catalogs and themes, the locale,
// the theme style from the stored preferences, and the transport.
import { loadPrefs, type Prefs } from '../appearance/prefs';
import { applyPrefs } from '../appearance/themeEngine';
import { THEMES } from '../appearance/themes';
import { connect } from '../client-core/connect';
import type { Transport } from '../client-core/transport';
import { askFirstLoads, type FirstLoads } from '../client-core/firstLoads';
import { isDesktop } from '../desktop/bridge';
import { startI18n, type Translate } from '../locales/i18n';

export interface Startup {
  lang: string;
  t: Translate;
  prefs: Prefs;
  transport: Transport;
  /** Answers asked for before React and the application have loaded (browser only). */
  first?: FirstLoads;
  desktop: boolean;
}

export function startUp(): Startup {
  const { locale: lang, t } = startI18n();
  const prefs = loadPrefs();
  applyPrefs(prefs, document, THEMES);
  const transport = connect();
  const desktop = isDesktop();
  // In a browser the first API calls go out now, while React and the
  // application load (the desktop waits for its sign-in check).
  const first = desktop ? undefined : askFirstLoads(transport, new URLSearchParams(window.location.search).get('t') || undefined);
  return { lang, t, prefs, transport, first, desktop };
}

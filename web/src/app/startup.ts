// Page start-up before the first render: catalogs and themes, the locale,
// the theme style from the stored preferences, and the transport.
import { loadPrefs, type Prefs } from '../appearance/prefs';
import { applyPrefs } from '../appearance/themeEngine';
import { THEMES } from '../appearance/themes';
import { connect, type Transport } from '../client-core';
import { isDesktop } from '../desktop/bridge';
import { startI18n, type Translate } from '../locales/i18n';


export interface Startup {
  lang: string;
  t: Translate;
  prefs: Prefs;
  transport: Transport;
  desktop: boolean;
}

export function startUp(): Startup {
  const { locale: lang, t } = startI18n();
  const prefs = loadPrefs();
  applyPrefs(prefs, document, THEMES);
  const transport = connect();
  return { lang, t, prefs, transport, desktop: isDesktop() };
}

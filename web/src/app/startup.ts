// Page start-up before the first render: catalogs and themes, the locale,
// the theme style from the stored preferences, and the transport.
import { loadPrefs, type Prefs } from '../appearance/prefs';
import { applyPrefs } from '../appearance/themeEngine';
import { THEMES } from '../appearance/themes';
import { connect, type Transport } from '../client-core';
import { isDesktop } from '../desktop/bridge';
import { chooseLocale, makeTranslate, type Catalog } from './i18n';

const catalogs = import.meta.glob<Catalog>('../locales/*.json', { eager: true, import: 'default' });
const byName: Record<string, Catalog> = {};
for (const [path, cat] of Object.entries(catalogs)) byName[path.split('/').pop()!.replace(/\.json$/, '')] = cat;

export interface Startup {
  lang: string;
  t: ReturnType<typeof makeTranslate>;
  prefs: Prefs;
  transport: Transport;
  desktop: boolean;
}

export function startUp(): Startup {
  const available = ['en', 'zh-CN'].filter((n) => n in byName);
  const lang = chooseLocale(available.length ? available : ['en', 'zh-CN'], undefined, (navigator.languages ?? []).join(','));
  document.documentElement.lang = lang;
  const prefs = loadPrefs();
  applyPrefs(prefs, document, THEMES);
  const transport = connect();
  const messages = byName[lang] ?? byName['zh-CN'] ?? {};
  const t = makeTranslate(messages, byName.en ?? {});
  return { lang, t, prefs, transport, desktop: isDesktop() };
}

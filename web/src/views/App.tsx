import { TooltipLayerRoot } from "../design-system/TooltipLayerRoot";
import { I18nContext } from "../locales/I18nContext";
import type { I18n } from "../locales/i18n";

/** The page's root until the workspace views land on this foundation. */
export function App({ i18n }: { i18n: I18n }) {
  return (
    <I18nContext.Provider value={i18n.t}>
      <TooltipLayerRoot />
      <main className="pm-app flex h-full items-center justify-center" data-locale={i18n.locale}>
        <h1 className="text-lg">{i18n.t("common.appName")}</h1>
      </main>
    </I18nContext.Provider>
  );
}

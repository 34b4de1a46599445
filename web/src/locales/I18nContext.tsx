import { createContext, useContext } from 'react';
import { catalogs, makeTranslate, type Translate } from './i18n';

const fallbackT = makeTranslate(catalogs.en, catalogs.en);

/** The translation function handed down by the page's root. */
export const I18nContext = createContext<Translate>(fallbackT);

export function useT(): Translate {
  return useContext(I18nContext);
}

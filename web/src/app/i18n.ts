// Catalog lookup with fallback and placeholders, and the locale choice.
export type Catalog = { [key: string]: string | Catalog };

function walk(cat: Catalog, key: string): unknown {
  let cur: unknown = cat;
  for (const part of key.split('.')) {
    if (!cur || typeof cur !== 'object' || !(part in (cur as object))) return undefined;
    cur = (cur as Record<string, unknown>)[part];
  }
  return cur;
}

export function makeTranslate(messages: Catalog, fallback: Catalog) {
  return (key: string, vars?: Record<string, string | number>): string => {
    let s = walk(messages, key);
    if (typeof s !== 'string') s = walk(fallback, key);
    const text = typeof s === 'string' ? s : key;
    if (!vars) return text;
    return text.replace(/\{(\w+)\}/g, (all, name: string) => (name in vars ? String(vars[name]) : all));
  };
}

export function chooseLocale(available: readonly string[], wanted: string | undefined, preferred: string): string {
  if (wanted && available.includes(wanted)) return wanted;
  for (const raw of preferred.split(',')) {
    const entry = raw.split(';')[0].trim();
    if (!entry) continue;
    const exact = available.find((a) => a.toLowerCase() === entry.toLowerCase());
    if (exact) return exact;
    const lang = entry.split('-')[0];
    const byLang = available.find((a) => a.split('-')[0] === lang);
    if (byLang) return byLang;
  }
  return available.includes('zh-CN') ? 'zh-CN' : (available[0] ?? 'zh-CN');
}

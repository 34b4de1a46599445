// "Visual style": mode cards, theme, accent, colours, fonts, scale, reset,
// import and export, all with live preview.
import { useEffect, useState } from 'react';
import { Copy, Download } from 'lucide-react';
import { useT } from '../locales/I18nContext';
import { usePrefs, type PrefsController } from '../shared/context';
import { defaultPrefs, isColor, type Mode, type Prefs, type Scale } from '../appearance/prefs';
import { exportTheme, parseThemeImport } from '../appearance/themeIO';
import { ACCENT_PRESETS, effectivePalette, findTheme } from '../appearance/themes';
import { Collapsible, useMediaQuery } from '../design-system';
import { CODE_FONT_CANDIDATES, probeFonts, UI_FONT_CANDIDATES, useLocalFonts } from './fonts';
import { OptionList, type Option } from './OptionList';
import { Row } from './SettingsRow';

const FONT_ID = /^[\p{L}\p{N} ._-]{1,64}$/u;

export function useScheme(mode: Mode): 'light' | 'dark' {
  const dark = useMediaQuery('(prefers-color-scheme: dark)', false);
  return mode === 'system' ? (dark ? 'dark' : 'light') : mode;
}

function Thumb({ prefs, scheme }: { prefs: Prefs; scheme: 'light' | 'dark' }) {
  const p = effectivePalette(prefs, scheme);
  return (
    <span
      className="flex h-14 w-20 flex-col justify-center gap-1.5 rounded-md border px-2"
      style={{ background: p.background, borderColor: `color-mix(in srgb, ${p.foreground} 18%, ${p.background})` }}
    >
      <span className="h-1.5 w-12 rounded" style={{ background: p.foreground, opacity: 0.8 }} />
      <span className="h-1.5 w-8 rounded" style={{ background: p.foreground, opacity: 0.3 }} />
      <span className="h-1.5 w-10 rounded" style={{ background: p.accent }} />
    </span>
  );
}

function ColorField({ value, onChange, label }: { value: string; onChange: (v: string) => void; label: string }) {
  const [text, setText] = useState(value.toUpperCase());
  useEffect(() => setText(value.toUpperCase()), [value]);
  return (
    <span className="flex items-center gap-2">
      <input
        type="color"
        aria-label={label}
        value={value}
        onChange={(e) => onChange(e.target.value.toLowerCase())}
        className="h-7 w-7 cursor-pointer rounded border border-[var(--pm-border)] bg-transparent p-0"
      />
      <input
        aria-label={label}
        value={text}
        maxLength={7}
        className="pm-input h-8 w-24 rounded-md px-2 font-mono text-[12px] uppercase"
        onChange={(e) => {
          let v = e.target.value;
          if (v && !v.startsWith('#')) v = `#${v}`;
          setText(v.toUpperCase());
          if (isColor(v)) onChange(v.toLowerCase());
        }}
        onBlur={() => setText(value.toUpperCase())}
      />
    </span>
  );
}

function FontPicker({ ctl, kind }: { ctl: PrefsController; kind: 'ui' | 'mono' }) {
  const t = useT();
  const { prefs } = ctl;
  const current = kind === 'ui' ? prefs.font : (prefs.mono ?? 'geist-mono');
  const local = useLocalFonts();
  const [found] = useState(() => probeFonts(kind === 'ui' ? UI_FONT_CANDIDATES : CODE_FONT_CANDIDATES));
  const builtin: Option[] =
    kind === 'ui'
      ? [
          { id: 'geist', label: 'Geist', group: t('appearance.builtin') },
          { id: 'system', label: t('settings.font.system'), group: t('appearance.builtin') },
        ]
      : [
          { id: 'geist-mono', label: 'Geist Mono', group: t('appearance.builtin') },
          { id: 'system', label: t('settings.font.system'), group: t('appearance.builtin') },
        ];
  const isBuiltin = builtin.some((o) => o.id === current);
  const installed = [...new Set([...found, ...local.fonts, ...(isBuiltin ? [] : [current])])]
    .filter((n) => FONT_ID.test(n))
    .sort((a, b) => a.localeCompare(b))
    .map<Option>((n) => ({ id: n, label: n, group: t('appearance.localFonts'), style: { fontFamily: `"${n}", ${kind === 'ui' ? 'sans-serif' : 'monospace'}` } }));
  const apply = (id: string): Prefs =>
    kind === 'ui'
      ? { ...prefs, font: id }
      : (() => {
          const next: Prefs = { ...prefs, mono: id };
          if (id === 'geist-mono') delete next.mono;
          return next;
        })();
  const label = builtin.find((o) => o.id === current)?.label ?? current;
  return (
    <OptionList
      label={kind === 'ui' ? t('appearance.uiFont') : t('appearance.codeFont')}
      trigger={<span>{label}</span>}
      options={[...builtin, ...installed]}
      value={current}
      searchPlaceholder={t('appearance.searchFont')}
      onChoose={(id) => ctl.setPrefs(apply(id))}
      onPreview={(id) => ctl.preview(id ? apply(id) : undefined)}
      footer={
        local.canQuery ? (
          <button type="button" className="pm-menu-item mt-1 w-full text-[12px]" onClick={local.query}>
            {t('appearance.scanFonts')}
          </button>
        ) : undefined
      }
    />
  );
}

export function AppearancePanel() {
  const t = useT();
  const ctl = usePrefs();
  const [notice, setNotice] = useState<string | null>(null);
  const [advanced, setAdvanced] = useState(false);
  const scheme = useScheme(ctl?.prefs.mode ?? 'dark');
  useEffect(() => {
    if (!notice) return;
    const h = setTimeout(() => setNotice(null), 1800);
    return () => clearTimeout(h);
  }, [notice]);
  if (!ctl) return null;
  const { prefs } = ctl;
  const theme = findTheme(prefs.theme, ctl.themes);
  const custom = prefs[scheme] ?? {};
  const setColor = (k: 'accent' | 'background' | 'foreground', v: string | undefined): Prefs => {
    const pal = { ...(prefs[scheme] ?? {}) };
    if (v === undefined) delete pal[k];
    else pal[k] = v;
    const next = { ...prefs, [scheme]: pal };
    if (!Object.keys(pal).length) delete next[scheme];
    return next;
  };
  const withTheme = (id: string): Prefs => {
    const next = { ...prefs, theme: id };
    delete next.light;
    delete next.dark;
    return next;
  };
  const accentId = !custom.accent ? 'theme' : (ACCENT_PRESETS.find((p) => p.color === custom.accent)?.id ?? 'custom');
  const accentPrefs = (id: string) => (id === 'theme' ? setColor('accent', undefined) : setColor('accent', ACCENT_PRESETS.find((p) => p.id === id)?.color));
  const eff = effectivePalette(prefs, scheme, ctl.themes);
  const scheme_name = t(`prefs.${scheme}`);

  const themeOptions: Option[] = ctl.themes.map((th) => {
    const p = th[scheme];
    return {
      id: th.id,
      label: th.name,
      group: th.group === 'pelmora' ? t('appearance.group.pelmora') : t('appearance.group.community'),
      render: (
        <span
          className="grid h-6 w-8 place-items-center rounded border text-[11px] font-semibold"
          style={{ background: p.background, color: p.accent, borderColor: `color-mix(in srgb, ${p.foreground} 18%, ${p.background})` }}
        >
          Aa
        </span>
      ),
    };
  });

  const doExport = async () => {
    try {
      await navigator.clipboard.writeText(exportTheme(prefs, ctl.themes));
    } catch {
      // clipboard refused: nothing to do
    }
    setNotice(t('appearance.copied'));
  };
  const doImport = async () => {
    let text = '';
    try {
      text = await navigator.clipboard.readText();
    } catch {
      text = '';
    }
    if (!text.trim()) text = window.prompt(t('appearance.importPrompt')) ?? '';
    const r = parseThemeImport(text);
    if (!r) return setNotice(t('appearance.importFailed'));
    ctl.setPrefs({ ...prefs, light: r.light, dark: r.dark });
    setNotice(t('appearance.imported'));
  };

  return (
    <div data-testid="appearance">
      <h3 className="mb-2 text-ui font-medium text-muted-foreground">{t('appearance.visual')}</h3>
      <div role="radiogroup" aria-label={t('prefs.mode')} className="mb-4 flex gap-3">
        {(['system', 'light', 'dark'] as const).map((m) => (
          <button
            key={m}
            type="button"
            role="radio"
            aria-checked={prefs.mode === m}
            data-testid={`mode-${m}`}
            className={`flex flex-col items-center gap-1.5 rounded-lg p-1.5 ${prefs.mode === m ? 'ring-2 ring-[var(--pm-accent)]' : ''}`}
            onClick={() => ctl.setPrefs({ ...prefs, mode: m })}
          >
            {m === 'system' ? (
              <span className="flex">
                <Thumb prefs={prefs} scheme="light" />
                <Thumb prefs={prefs} scheme="dark" />
              </span>
            ) : (
              <Thumb prefs={prefs} scheme={m} />
            )}
            <span className="text-[12px]">{t(`prefs.${m}`)}</span>
          </button>
        ))}
      </div>
      <Row label={t('prefs.theme')}>
        <button type="button" className="pm-icon-btn h-8 w-8" aria-label={t('appearance.import')} onClick={() => void doImport()}>
          <Download size={15} />
        </button>
        <button type="button" className="pm-icon-btn h-8 w-8" aria-label={t('appearance.copy')} onClick={() => void doExport()}>
          <Copy size={15} />
        </button>
        <OptionList
          label={t('prefs.theme')}
          testId="theme-picker"
          trigger={<span>{theme.name}</span>}
          options={themeOptions}
          value={theme.id}
          searchPlaceholder={t('appearance.searchTheme')}
          onChoose={(id) => ctl.setPrefs(withTheme(id))}
          onPreview={(id) => ctl.preview(id ? withTheme(id) : undefined)}
        />
      </Row>
      {notice && (
        <p role="status" className="py-1 text-[12px] text-[var(--pm-accent)]">
          {notice}
        </p>
      )}
      <Row label={t('prefs.accent')} hint={t('appearance.schemeHint', { scheme: scheme_name })}>
        <OptionList
          label={t('prefs.accent')}
          trigger={
            <span className="flex items-center gap-2">
              <span className="h-3 w-3 rounded-full" style={{ background: eff.accent }} />
              {accentId === 'custom' ? t('appearance.custom') : t(`appearance.accent.${accentId}`)}
            </span>
          }
          options={[
            { id: 'theme', label: t('appearance.accent.theme'), group: t('prefs.accent') },
            ...ACCENT_PRESETS.map((p) => ({
              id: p.id,
              label: t(`appearance.accent.${p.id}`),
              group: t('prefs.accent'),
              render: <span className="h-3 w-3 rounded-full" style={{ background: p.color }} />,
            })),
          ]}
          value={accentId}
          searchPlaceholder={t('appearance.searchColor')}
          onChoose={(id) => ctl.setPrefs(accentPrefs(id))}
          onPreview={(id) => ctl.preview(id ? accentPrefs(id) : undefined)}
        />
        <ColorField label={t('prefs.accent')} value={eff.accent} onChange={(v) => ctl.setPrefs(setColor('accent', v))} />
      </Row>
      <Row label={t('prefs.background')}>
        <ColorField label={t('prefs.background')} value={eff.background} onChange={(v) => ctl.setPrefs(setColor('background', v))} />
      </Row>
      <Row label={t('prefs.foreground')}>
        <ColorField label={t('prefs.foreground')} value={eff.foreground} onChange={(v) => ctl.setPrefs(setColor('foreground', v))} />
      </Row>
      <Row label={t('appearance.uiFont')}>
        <FontPicker ctl={ctl} kind="ui" />
      </Row>
      <Row label={t('appearance.codeFont')}>
        <FontPicker ctl={ctl} kind="mono" />
      </Row>
      <button type="button" className="mt-3 text-ui text-muted-foreground" aria-expanded={advanced} onClick={() => setAdvanced((a) => !a)}>
        {t('appearance.advanced')}
      </button>
      <Collapsible open={advanced}>
        <Row label={t('appearance.scale')} hint={t('appearance.scaleHint')}>
          {([90, 100, 110, 120] as Scale[]).map((s) => (
            <button
              key={s}
              type="button"
              aria-pressed={(prefs.scale ?? 100) === s}
              className="pm-pill h-7 rounded-full px-2.5 text-[12px]"
              data-testid={`scale-${s}`}
              onClick={() => {
                const next: Prefs = { ...prefs, scale: s };
                if (s === 100) delete next.scale;
                ctl.setPrefs(next);
              }}
            >
              {s}%
            </button>
          ))}
        </Row>
        <Row label={t('appearance.reset')}>
          <button type="button" className="pm-btn h-8 rounded-md px-3 text-ui" onClick={() => ctl.setPrefs(defaultPrefs())}>
            {t('appearance.reset')}
          </button>
        </Row>
      </Collapsible>
    </div>
  );
}

import '@fontsource-variable/geist';
import '@fontsource-variable/geist-mono';
import './index.css';
import { startUp } from './app/startup';
import { nextTask } from './lib/nextTask';

// The page's code is evaluated in steps, each in a task of its own, so that
// starting never blocks the page for long: the start-up (theme and locale,
// applied before anything shows), React, then the application.
const s = startUp();
void (async () => {
  const [{ createRoot }, { StrictMode, startTransition }] = await Promise.all([import('react-dom/client'), import('react')]);
  await nextTask();
  const { App } = await import('./app/App');
  await nextTask();
  const root = createRoot(document.getElementById('root')!);
  // The first render of the whole page is the largest there is: as a
  // transition it is rendered in slices.
  startTransition(() =>
    root.render(
      <StrictMode>
        <App transport={s.transport} t={s.t} lang={s.lang} initialPrefs={s.prefs} desktop={s.desktop} first={s.first} />
      </StrictMode>,
    ),
  );
})();

// The desktop's server process has ended, and the shell does not start it
// again: the page says so and offers to restart the whole program.
import { useT } from '../locales/I18nContext';
import { win } from './bridge';

export function AgentStopped() {
  const t = useT();
  return (
    <div role="alert" className="pm-alert mx-auto mt-3 flex w-full max-w-[48rem] items-center gap-3 rounded-lg px-3 py-2 text-ui" data-testid="agent-stopped">
      <span className="flex-1">{t('desktop.stopped.text')}</span>
      <button type="button" className="pm-btn h-7 rounded-md px-3 text-ui" data-testid="restart" onClick={() => void win.restart()}>
        {t('desktop.stopped.restart')}
      </button>
    </div>
  );
}

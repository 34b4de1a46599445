// The settings context of a workspace: the signed-in user when the
// transport can fetch one, else the local user. Every view of the page
// shows the same answer, asked again each time one of them opens.
import { useT } from '../locales/I18nContext';
import { useTransport } from '../shared/context';
import { useShownRequest } from '../lib/requests';
import type { UserRecord } from '../client-core/records';

export function useAccount() {
  const t = useT();
  const transport = useTransport();
  const me = useShownRequest(transport.getMe ? ['account', transport] : null, async (): Promise<UserRecord | null> => {
    const u = await transport.getMe!();
    return u?.user ?? u;
  });
  const user = me.data ?? null;
  const local = !transport.getMe || me.error !== undefined;
  const name = local ? t('settings.localUser') : user?.display_name || user?.phone || t('common.loading');
  return {
    user,
    local,
    name,
    saveName: !local && transport.updateMe ? (n: string) => transport.updateMe!({ display_name: n }).then(() => me.update((u) => ({ ...u, display_name: n }))) : undefined,
    signOut:
      !local && transport.signOut
        ? () => {
            void transport.signOut!()
              .catch(() => {})
              .finally(() => window.location.reload());
          }
        : undefined,
  };
}

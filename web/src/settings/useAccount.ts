// The settings context of a workspace: the signed-in user when the
// transport can fetch one, else the local user.
import { useEffect, useState } from 'react';
import { useT, useTransport } from '../shared/context';

import type { UserRecord } from '../client-core/records';

export function useAccount() {
  const t = useT();
  const transport = useTransport();
  const [user, setUser] = useState<UserRecord | null>(null);
  const [local, setLocal] = useState(!transport.getMe);
  useEffect(() => {
    if (!transport.getMe) return;
    let live = true;
    transport
      .getMe()
      .then((u) => live && setUser(u?.user ?? u))
      .catch(() => live && setLocal(true));
    return () => {
      live = false;
    };
  }, [transport]);
  const name = local ? t('settings.localUser') : user?.display_name || user?.phone || t('common.loading');
  return {
    user,
    local,
    name,
    saveName: !local && transport.updateMe ? (n: string) => transport.updateMe!({ display_name: n }).then(() => setUser((u) => ({ ...u, display_name: n }))) : undefined,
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

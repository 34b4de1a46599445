// The files tab as the panel mounts it: its code, the editor and the
// languages load only when a files tab opens.
import { lazy, Suspense } from 'react';
import type { FilesTabProps } from './FilesTab';
import { Spinner } from './Spinner';

const Tab = lazy(() => import('./FilesTab').then((m) => ({ default: m.FilesTab })));

export function LazyFilesTab(props: FilesTabProps) {
  return (
    <Suspense
      fallback={
        <div className="grid h-full place-items-center">
          <Spinner />
        </div>
      }
    >
      <Tab {...props} />
    </Suspense>
  );
}

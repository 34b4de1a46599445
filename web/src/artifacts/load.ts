// Reading an artifact's file through the transport, one shared request per
// thread, path, version and kind. Results and failures are kept: nothing is
// retried by itself (a new version is a new request).
import { useEffect, useState } from 'react';
import { useTransport } from '../app/context';
import type { Transport } from '../client-core/transport';
import { contentType, TEXT_KINDS, type ArtifactDescriptor } from './descriptor';

export interface ArtifactData {
  blob: Blob;
  /** The decoded text, for the kinds html, markdown and code only. */
  text?: string;
}

/** The part of the transport an artifact is read through. */
export type FileReader = Pick<Transport, 'readFile'>;

const cache = new Map<string, Promise<ArtifactData>>();

export const artifactKey = (threadId: string, d: ArtifactDescriptor) => JSON.stringify(['artifact', threadId, d.path, d.version, d.kind]);

export function loadArtifact(transport: FileReader, threadId: string, d: ArtifactDescriptor): Promise<ArtifactData> {
  const key = artifactKey(threadId, d);
  let p = cache.get(key);
  if (!p) {
    p = (async () => {
      const raw = await transport.readFile!(threadId, d.path);
      // The type follows the descriptor's kind, never the server's guess.
      const blob = new Blob([raw], { type: contentType(d) });
      return { blob, text: TEXT_KINDS.has(d.kind) ? await raw.text() : undefined };
    })();
    cache.set(key, p);
  }
  return p;
}

/** Test hook: forget every kept result. */
export function clearArtifactCache() {
  cache.clear();
}

export interface ArtifactLoad {
  data?: ArtifactData;
  error?: unknown;
}

export function useArtifactData(threadId: string | undefined, d: ArtifactDescriptor | undefined, enabled: boolean): ArtifactLoad {
  const transport = useTransport();
  const key = threadId && d ? artifactKey(threadId, d) : '';
  const [res, setRes] = useState<{ key: string } & ArtifactLoad>({ key: '' });
  useEffect(() => {
    if (!enabled || !threadId || !d || !transport.readFile) return;
    let live = true;
    loadArtifact(transport, threadId, d).then(
      (data) => live && setRes({ key, data }),
      (error: unknown) => live && setRes({ key, error: error ?? new Error('internal') }),
    );
    return () => {
      live = false;
    };
    // d is identified by the key.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, enabled, transport]);
  return res.key === key ? res : {};
}

/** An object address for a blob, released when it changes or the caller goes. */
export function useObjectUrl(blob: Blob | undefined): string | undefined {
  const [url, setUrl] = useState<string>();
  useEffect(() => {
    if (!blob) return setUrl(undefined);
    const u = URL.createObjectURL(blob);
    setUrl(u);
    return () => URL.revokeObjectURL(u);
  }, [blob]);
  return url;
}

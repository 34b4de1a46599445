// Reading an artifact's file through the transport, one shared request per
// thread, path, version and kind. Results and failures are kept: nothing is
// retried by itself (a new version is a new request).
import { useEffect, useState } from 'react';
import useSWR, { mutate } from 'swr';
import { REQUEST_OPTIONS, settle, type Settled } from '../lib/requests';
import { useTransport } from '../shared/context';
import type { Transport } from '../client-core/transport';
import { contentType, TEXT_KINDS, type ArtifactDescriptor } from './descriptor';

export interface ArtifactData {
  blob: Blob;
  /** The decoded text, for the kinds html, markdown and code only. */
  text?: string;
}

/** The part of the transport an artifact is read through. */
export type FileReader = Pick<Transport, 'readFile'>;

export const artifactKey = (threadId: string, d: ArtifactDescriptor) => JSON.stringify(['artifact', threadId, d.path, d.version, d.kind]);

async function readArtifact(transport: FileReader, threadId: string, d: ArtifactDescriptor): Promise<ArtifactData> {
  const raw = await transport.readFile!(threadId, d.path);
  // The type follows the descriptor's kind, never the server's guess.
  const blob = new Blob([raw], { type: contentType(d) });
  return { blob, text: TEXT_KINDS.has(d.kind) ? await raw.text() : undefined };
}

/** Test hook: forget every kept result of the page's default cache. */
export function clearArtifactCache() {
  void mutate((k) => typeof k === 'string' && k.startsWith('["artifact"'), undefined, { revalidate: false });
}

export interface ArtifactLoad {
  data?: ArtifactData;
  error?: unknown;
}

export function useArtifactData(threadId: string | undefined, d: ArtifactDescriptor | undefined, enabled: boolean): ArtifactLoad {
  const transport = useTransport();
  const key = threadId && d ? artifactKey(threadId, d) : null;
  // Without `enabled` a kept result still shows, but nothing is asked.
  const fetcher = enabled && transport.readFile ? () => settle(() => readArtifact(transport, threadId!, d!)) : null;
  const { data } = useSWR<Settled<ArtifactData>>(key, fetcher, REQUEST_OPTIONS);
  return data ?? {};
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

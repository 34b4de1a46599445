// The images of the message being written: each checked, decoded and
// uploaded as it is added, its preview released when it is removed, sent
// or the composer goes.
import { useEffect, useRef, useState } from 'react';
import { useTransport } from '../shared/context';
import { ClientError, errorCode } from '../client-core/clientError';
import { attachError, decodable, type Attachment } from './composer';

export function useAttachments(onError: (code: string) => void) {
  const transport = useTransport();
  const upload = !!transport.upload;
  const [images, setImages] = useState<Attachment[]>([]);
  const imagesRef = useRef(images);
  imagesRef.current = images;
  // The images of a message being sent: out of the box, not yet released.
  const sentRef = useRef<Attachment[]>([]);
  useEffect(
    () => () => {
      for (const a of [...imagesRef.current, ...sentRef.current]) URL.revokeObjectURL(a.preview);
    },
    [],
  );

  const addFiles = (files: File[]) => {
    if (!upload) return;
    let count = imagesRef.current.length;
    for (const f of files) {
      const err = attachError(f, count);
      if (err) {
        onError(err);
        continue;
      }
      count++;
      const a: Attachment = { key: crypto.randomUUID(), preview: URL.createObjectURL(f) };
      setImages((l) => [...l, a]);
      // Called on the transport (its methods use `this`); an async wrapper
      // turns a synchronous throw into a rejection, so one bad file never
      // stops the rest of the selection.
      (async () => {
        if (!(await decodable(f))) throw new ClientError('bad_image');
        return transport.upload!(f);
      })()
        .then((res) => setImages((l) => l.map((x) => (x.key === a.key ? { ...x, id: String(res.id) } : x))))
        .catch((e: unknown) => {
          onError(errorCode(e));
          URL.revokeObjectURL(a.preview);
          setImages((l) => l.filter((x) => x.key !== a.key));
        });
    }
  };
  const remove = (key: string) =>
    setImages((l) => {
      const a = l.find((x) => x.key === key);
      if (a) URL.revokeObjectURL(a.preview);
      return l.filter((x) => x.key !== key);
    });
  return { upload, images, setImages, sentRef, addFiles, remove };
}

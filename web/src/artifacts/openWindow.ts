// Opening an artifact in a window of its own, and downloading it.
import { ARTIFACT_SANDBOX, escapeAttribute, isSvg, type ArtifactDescriptor } from './descriptor';
import type { ArtifactData } from './load';

export function openInWindow(d: ArtifactDescriptor, data: ArtifactData) {
  if (d.kind !== 'html' && !isSvg(d)) {
    const url = URL.createObjectURL(data.blob);
    window.open(url, '_blank', 'noopener');
    setTimeout(() => URL.revokeObjectURL(url), 60_000);
    return;
  }
  const w = window.open('', '_blank');
  if (!w) return;
  w.opener = null;
  const doc = w.document;
  doc.title = d.title;
  doc.body.style.margin = '0';
  if (d.kind === 'html') {
    // The frame gets its document as text: sandboxed, without same-origin
    // access, even though the empty window shares the page's origin.
    doc.body.innerHTML = `<iframe sandbox="${ARTIFACT_SANDBOX}" srcdoc="${escapeAttribute(data.text ?? '')}" style="position:fixed;inset:0;width:100%;height:100%;border:0"></iframe>`;
  } else {
    data.blob.text().then(
      (text) => {
        const img = doc.createElement('img');
        img.alt = d.title;
        img.src = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(text)}`;
        img.style.cssText = 'max-width:100vw;max-height:100vh;display:block;margin:auto;position:absolute;inset:0';
        doc.body.appendChild(img);
      },
      () => {
        // an unreadable blob leaves the window empty
      },
    );
  }
}

export function downloadArtifact(d: ArtifactDescriptor, data: ArtifactData) {
  const url = URL.createObjectURL(data.blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = d.path.split('/').filter(Boolean).pop() ?? d.path;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}

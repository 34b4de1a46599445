// The changed-files tree: folders and files built from paths, a folder whose
// only child is a folder merged into one row, folders before files, each by
// name in locale order.

export interface TreeNode<T> {
  name: string;
  /** Path of the folder (joined names) or of the file. */
  path: string;
  file?: T;
  children: TreeNode<T>[];
}

export function buildTree<T extends { path: string }>(files: readonly T[]): TreeNode<T>[] {
  const root: TreeNode<T> = { name: '', path: '', children: [] };
  for (const f of files) {
    const parts = f.path.replace(/^\/+/, '').split('/').filter(Boolean);
    let at = root;
    parts.forEach((part, i) => {
      const last = i === parts.length - 1;
      if (last) {
        at.children.push({ name: part, path: f.path, file: f, children: [] });
        return;
      }
      let dir = at.children.find((c) => !c.file && c.name === part);
      if (!dir) {
        dir = { name: part, path: at.path ? `${at.path}/${part}` : part, children: [] };
        at.children.push(dir);
      }
      at = dir;
    });
  }
  const c = new Intl.Collator(undefined);
  const finish = (nodes: TreeNode<T>[]): TreeNode<T>[] =>
    nodes
      .map((n) => {
        if (n.file) return n;
        let cur = n;
        // Merge a chain of folders that each hold only one folder.
        while (cur.children.length === 1 && !cur.children[0].file) {
          const only = cur.children[0];
          cur = { name: `${cur.name}/${only.name}`, path: only.path, children: only.children };
        }
        return { ...cur, children: finish(cur.children) };
      })
      .sort((a, b) => (!a.file === !b.file ? c.compare(a.name, b.name) : a.file ? 1 : -1));
  return finish(root.children);
}

/** Paths that contain the filter text, case-insensitively. */
export function filterFiles<T extends { path: string }>(files: readonly T[], text: string): T[] {
  const q = text.trim().toLowerCase();
  return q ? files.filter((f) => f.path.toLowerCase().includes(q)) : [...files];
}

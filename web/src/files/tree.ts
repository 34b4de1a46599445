// The tree of changed files shown when the folder cannot be listed.

export interface TreeNode {
  name: string;
  /** Full path of the node (segments joined by "/"). */
  path: string;
  dir: boolean;
  children: TreeNode[];
}

const collator = new Intl.Collator(undefined);

/**
 * Builds the tree from paths (a leading "/" removed, split at "/"). A
 * folder and a file of the same name are separate nodes; at every level
 * folders come first, then files, each by name in locale order.
 */
export function buildTree(paths: string[]): TreeNode[] {
  const root: TreeNode = { name: '', path: '', dir: true, children: [] };
  for (const raw of paths) {
    const parts = raw
      .replace(/^\/+/, '')
      .split('/')
      .filter((s) => s !== '');
    let at = root;
    parts.forEach((name, i) => {
      const dir = i < parts.length - 1;
      let next = at.children.find((c) => c.name === name && c.dir === dir);
      if (!next) {
        next = { name, path: parts.slice(0, i + 1).join('/'), dir, children: [] };
        at.children.push(next);
      }
      at = next;
    });
  }
  const sort = (n: TreeNode) => {
    n.children.sort((a, b) => (a.dir !== b.dir ? (a.dir ? -1 : 1) : collator.compare(a.name, b.name)));
    n.children.forEach(sort);
  };
  sort(root);
  return root.children;
}

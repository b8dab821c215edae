// The project's file tree as the back end lists it, and what a path says:
// its kind, its folder, where a rename puts it.
import { invoke, errorText } from '../bridge';
import { tree, notify, type OpenDoc } from '../store';
import type { TreeNode } from '../types';

/** The nodes of a list read again, with each part that is as it was kept
 *  as the same object: the views that follow the tree draw again only what
 *  changed, and the lists made from it are made again only when something did. */
export function keepUnchanged(old: TreeNode[] | null | undefined, fresh: TreeNode[] | null | undefined): TreeNode[] | null | undefined {
  if (!old || !fresh) return fresh;
  const before = new Map(old.map((n) => [n.path, n]));
  let same = old.length === fresh.length;
  const out = fresh.map((n, i) => {
    const was = before.get(n.path);
    let kept = n;
    if (was && was.name === n.name && was.is_directory === n.is_directory && was.is_editable === n.is_editable
      && was.is_viewable === n.is_viewable) {
      const children = keepUnchanged(was.children, n.children);
      kept = children === was.children ? was : { ...n, children };
    }
    if (kept !== old[i]) same = false;
    return kept;
  });
  return same ? old : out;
}

export async function refreshTree() {
  try {
    const fresh = await invoke<TreeNode[]>('list_files_tree');
    tree.value = keepUnchanged(tree.value, fresh) ?? [];
  } catch (e) {
    notify('error', 'The files of the project could not be listed: ' + errorText(e));
  }
}

const extensionKinds: [RegExp, OpenDoc['kind']][] = [
  [/\.(md|markdown|mdown|mkd)$/i, 'markdown'],
  [/\.pdf$/i, 'pdf'],
  [/\.docx$/i, 'docx'],
  [/\.(png|jpe?g|gif|webp|svg|bmp|ico|avif)$/i, 'image'],
  [/\.(txt|text|csv|tsv|json|ya?ml|toml|xml|html?|css|js|ts|py|rs|c|h|cpp|hpp|sh|log|ini|cfg)$/i, 'text'],
];

export function kindOf(path: string): OpenDoc['kind'] {
  for (const [re, kind] of extensionKinds) if (re.test(path)) return kind;
  return 'other';
}

export { parentOf } from '../paths';

/** The path of `p` once `oldPath` is renamed to `newPath` (itself, or a file inside a renamed folder). */
export function movedPath(p: string, oldPath: string, newPath: string): string {
  return p === oldPath || p.startsWith(oldPath + '/') ? newPath + p.slice(oldPath.length) : p;
}

export function findNode(nodes: TreeNode[], path: string): TreeNode | null {
  for (const n of nodes) {
    if (n.path === path) return n;
    if (n.children && path.startsWith(n.path + '/')) {
      const hit = findNode(n.children, path);
      if (hit) return hit;
    }
  }
  return null;
}

// The project's file tree as the back end lists it, and what a path says:
// its kind, its folder, where a rename puts it.
import { invoke, errorText } from '../bridge';
import { tree, notify, type OpenDoc } from '../store';
import type { TreeNode } from '../types';

export async function refreshTree() {
  try {
    tree.value = await invoke<TreeNode[]>('list_files_tree');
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

// The tags pane, in the search panel: every tag of the project's notes with
// the number of notes that carry it, nested tags ("work/meetings") folded
// under their parent; a click searches the project for the tag. Read when
// the pane is unfolded and again when the link graph is rebuilt (notes
// changed). A project can hold hundreds of thousands of tags: the tree is
// built in one pass and only the rows in view are in the page.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { invokeIfPresent, errorText } from '../bridge';
import { graphRevision, rootPath } from '../store';
import { useRowsInView } from './rows_in_view';

type TagCount = { tag: string; notes: number };
type TagNode = { name: string; path: string; notes: number; children: TagNode[] };
type TagRow = { node: TagNode; depth: number };

/** Height of one row; the list is laid out by it. */
const tagRow = 24;

/** The tags as a tree by their "/" parts, each level sorted by name without case. */
export function tagTree(tags: TagCount[]): TagNode[] {
  const top: TagNode[] = [];
  const byPath = new Map<string, TagNode>();
  for (const { tag, notes } of tags) {
    let level = top, path = '';
    const parts = tag.split('/').filter(Boolean);
    parts.forEach((name, i) => {
      path = path ? `${path}/${name}` : name;
      let node = byPath.get(path);
      if (!node) { level.push(node = { name, path, notes: 0, children: [] }); byPath.set(path, node); }
      if (i === parts.length - 1) node.notes += notes;
      level = node.children;
    });
  }
  const collator = new Intl.Collator(undefined, { sensitivity: 'base' });
  const sort = (nodes: TagNode[]) => {
    nodes.sort((a, b) => collator.compare(a.name, b.name));
    nodes.forEach((n) => sort(n.children));
  };
  sort(top);
  return top;
}

/** The rows shown: every top tag, and the children of the unfolded ones. */
function visibleRows(tree: TagNode[], unfolded: Set<string>): TagRow[] {
  const rows: TagRow[] = [];
  const walk = (nodes: TagNode[], depth: number) => {
    for (const node of nodes) {
      rows.push({ node, depth });
      if (node.children.length && unfolded.has(node.path)) walk(node.children, depth + 1);
    }
  };
  walk(tree, 0);
  return rows;
}

export function TagsPane({ onPick }: { onPick: (tag: string) => void }) {
  const [open, setOpen] = useState(false);
  const [tags, setTags] = useState<TagCount[] | null>(null);
  const [error, setError] = useState('');
  const [unfolded, setUnfolded] = useState<Set<string>>(() => new Set());
  const [list, setList] = useState<HTMLUListElement | null>(null);
  useEffect(() => {
    if (!open || !rootPath.value) return;
    let live = true;
    invokeIfPresent<TagCount[]>('list_project_tags')
      .then((t) => { if (live) { setTags(t ?? []); setError(''); } })
      .catch((e) => { if (live) setError(`The tags could not be read: ${errorText(e)}`); });
    return () => { live = false; };
  }, [open, graphRevision.value, rootPath.value]);
  const tree = useMemo(() => (tags ? tagTree(tags) : []), [tags]);
  const rows = useMemo(() => visibleRows(tree, unfolded), [tree, unfolded]);
  const [first, last] = useRowsInView(list, rows.length, tagRow);
  const fold = (path: string) => setUnfolded((u) => {
    const next = new Set(u);
    if (!next.delete(path)) next.add(path);
    return next;
  });
  return (
    <details class="tags-panel" onToggle={(e) => setOpen((e.currentTarget as HTMLDetailsElement).open)}>
      <summary><h3>Tags{tags ? ` (${tags.length})` : ''}</h3></summary>
      {error && <p class="error-inline" role="alert">{error}</p>}
      {tags && !tags.length && <p class="muted small">No note has a tag yet. Write #tag in a note, or tags: [a, b] in its front matter.</p>}
      <ul role="tree" ref={setList} data-count={rows.length} style={{ height: `${rows.length * tagRow}px` }}>
        {rows.slice(first, last).map(({ node, depth }, k) => {
          const parent = node.children.length > 0;
          const isOpen = parent && unfolded.has(node.path);
          return (
            <li key={node.path} role="treeitem" data-tag={node.path} data-depth={depth} aria-level={depth + 1}
              aria-expanded={parent ? isOpen : undefined}
              style={{ top: `${(first + k) * tagRow}px`, height: `${tagRow}px`, paddingInlineStart: `${depth * 14}px` }}>
              <span class="tag-row">
                {parent
                  ? <button class="tag-fold ghost" aria-label={`${isOpen ? 'Fold' : 'Unfold'} #${node.path}`} onClick={() => fold(node.path)}>{isOpen ? '▾' : '▸'}</button>
                  : <span class="tag-fold" />}
                <button class="link" title={`Search for #${node.path}`} onClick={(e) => { e.preventDefault(); onPick('#' + node.path); }}>#{node.name}</button>
                {node.notes > 0 && <span class="count" title={`${node.notes} note(s)`}>{node.notes}</span>}
              </span>
            </li>
          );
        })}
      </ul>
    </details>
  );
}

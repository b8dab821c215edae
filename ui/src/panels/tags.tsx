// The tags pane, in the search panel: every tag of the project's notes with
// the number of notes that carry it, nested tags ("work/meetings") folded
// under their parent; a click searches the project for the tag. Read when
// the pane is unfolded and again when the link graph is rebuilt (notes
// changed).
import { useEffect, useState } from 'preact/hooks';
import { invokeIfPresent, errorText } from '../bridge';
import { graphRevision, rootPath } from '../store';

type TagCount = { tag: string; notes: number };
type TagNode = { name: string; path: string; notes: number; children: TagNode[] };

/** The tags as a tree by their "/" parts, each level sorted by name without case. */
export function tagTree(tags: TagCount[]): TagNode[] {
  const top: TagNode[] = [];
  for (const { tag, notes } of tags) {
    let level = top, path = '';
    const parts = tag.split('/').filter(Boolean);
    parts.forEach((name, i) => {
      path = path ? `${path}/${name}` : name;
      let node = level.find((n) => n.name === name);
      if (!node) level.push(node = { name, path, notes: 0, children: [] });
      if (i === parts.length - 1) node.notes += notes;
      level = node.children;
    });
  }
  const sort = (nodes: TagNode[]) => {
    nodes.sort((a, b) => a.name.localeCompare(b.name, undefined, { sensitivity: 'base' }));
    nodes.forEach((n) => sort(n.children));
  };
  sort(top);
  return top;
}

function TagItem({ node, onPick }: { node: TagNode; onPick: (tag: string) => void }) {
  const row = (
    <span class="tag-row">
      <button class="link" title={`Search for #${node.path}`} onClick={(e) => { e.preventDefault(); onPick('#' + node.path); }}>#{node.name}</button>
      {node.notes > 0 && <span class="count" title={`${node.notes} note(s)`}>{node.notes}</span>}
    </span>
  );
  if (!node.children.length) return <li data-tag={node.path}>{row}</li>;
  return (
    <li data-tag={node.path}>
      <details>
        <summary>{row}</summary>
        <ul>{node.children.map((c) => <TagItem key={c.path} node={c} onPick={onPick} />)}</ul>
      </details>
    </li>
  );
}

export function TagsPane({ onPick }: { onPick: (tag: string) => void }) {
  const [open, setOpen] = useState(false);
  const [tags, setTags] = useState<TagCount[] | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    if (!open || !rootPath.value) return;
    let live = true;
    invokeIfPresent<TagCount[]>('list_project_tags')
      .then((t) => { if (live) { setTags(t ?? []); setError(''); } })
      .catch((e) => { if (live) setError(`The tags could not be read: ${errorText(e)}`); });
    return () => { live = false; };
  }, [open, graphRevision.value, rootPath.value]);
  const tree = tags ? tagTree(tags) : [];
  return (
    <details class="tags-panel" onToggle={(e) => setOpen((e.currentTarget as HTMLDetailsElement).open)}>
      <summary><h3>Tags{tags ? ` (${tags.length})` : ''}</h3></summary>
      {error && <p class="error-inline" role="alert">{error}</p>}
      {tags && !tags.length && <p class="muted small">No note has a tag yet. Write #tag in a note, or tags: [a, b] in its front matter.</p>}
      <ul>{tree.map((n) => <TagItem key={n.path} node={n} onPick={onPick} />)}</ul>
    </details>
  );
}

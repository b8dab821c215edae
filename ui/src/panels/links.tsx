// The links and outline panels, both from the open document's graph context:
// outgoing links, backlinks, broken links and tags (with tag editing); the
// headings with a jump to their line.
import { useEffect, useState } from 'preact/hooks';
import { invoke, errorText } from '../bridge';
import { doc, graphRevision, promptDialog, notify } from '../store';
import { openDocument, reloadDocument, saveDocument, parentOf } from '../actions';
import { followWikiLink, openAt, resolveRelative } from '../links';
import type { FileGraphContext } from '../types';

function useGraphContext(): [FileGraphContext | null, string] {
  const path = doc.value?.path;
  const [ctx, setCtx] = useState<FileGraphContext | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    setCtx(null); setError('');
    if (!path) return;
    invoke<FileGraphContext>('get_file_graph_context', { filePath: path })
      .then(setCtx).catch((e) => setError(`The links of ${path} could not be read: ${errorText(e)}`));
  }, [path, graphRevision.value]);
  return [ctx, error];
}

/** The backlinks by the note they come from, in the order the notes first
 *  appear, each note's links in line order. */
function backlinksByNote(all: FileGraphContext['backlinks']): [string, FileGraphContext['backlinks']][] {
  const notes = new Map<string, FileGraphContext['backlinks']>();
  for (const b of all) {
    if (!notes.has(b.source)) notes.set(b.source, []);
    notes.get(b.source)!.push(b);
  }
  for (const rows of notes.values()) rows.sort((a, b) => a.line - b.line);
  return [...notes.entries()];
}

const unfoldedGroups = new Set<string>();

/** One note's links here: the note with their count, unfolding to the
 *  lines (drawn only while unfolded). */
function BacklinkGroup({ source, rows }: { source: string; rows: FileGraphContext['backlinks'] }) {
  // Kept across the panel's reloads (a focus, a save), which draw the list anew.
  const key = `${doc.value?.path}\n${source}`;
  const [open, setOpen] = useState(unfoldedGroups.has(key));
  function toggled(e: Event) {
    const now = (e.currentTarget as HTMLDetailsElement).open;
    if (now) unfoldedGroups.add(key); else unfoldedGroups.delete(key);
    setOpen(now);
  }
  return (
    <li data-source={source}>
      <details open={open} onToggle={toggled}>
        <summary><button class="link" onClick={(e) => { e.preventDefault(); openDocument(source, rows[0].line + 1); }}>{source}</button>
          {' '}<span class="count" title={`${rows.length} link(s) from this note`}>{rows.length}</span></summary>
        {open && <ul class="backlink-lines">{rows.map((b) => (
          <li><button class="result-line" dir="auto" onClick={() => openDocument(source, b.line + 1)}>
            <span class="line-no">{b.line + 1}</span> {b.context}</button></li>
        ))}</ul>}
      </details>
    </li>
  );
}

/** Opens what an outgoing link names, at its heading when it names one. */
function follow(from: string, l: FileGraphContext['links'][number]) {
  if (l.link_type === 'wiki_link' || l.link_type === 'WikiLink') followWikiLink(l.anchor ? `${l.target}#${l.anchor}` : l.target);
  else openAt(l.target ? resolveRelative(parentOf(from), l.target) : null, l.anchor ?? null, false);
}

export function LinksPanel() {
  const [ctx, error] = useGraphContext();
  const d = doc.value;
  if (!d) return <p class="muted pad">Open a document to see its links.</p>;
  async function editTags() {
    const value = await promptDialog('Tags', 'Tags, separated by commas', (ctx?.tags ?? []).join(', '), 'Save tags');
    if (value === null) return;
    const tags = value.split(',').map((t) => t.trim().replace(/^#/, '')).filter(Boolean);
    try {
      if (!(await saveDocument())) return;
      await invoke('update_markdown_tags', { filePath: d!.path, tags });
      await reloadDocument();
      graphRevision.value++;
    } catch (e) { notify('error', `The tags could not be saved: ${errorText(e)}`); }
  }
  async function fixLink(line: number, target: string) {
    const value = await promptDialog('Fix link', `Point the link “${target}” at`, target, 'Change link');
    if (!value || value === target) return;
    await linkEdit(() => invoke('update_wiki_link', { filePath: d!.path, line, oldTarget: target, newTarget: value.trim() }));
  }
  async function removeLink(line: number, target: string) {
    await linkEdit(() => invoke('remove_wiki_link', { filePath: d!.path, line, target }));
  }
  async function linkEdit(run: () => Promise<unknown>) {
    try {
      if (!(await saveDocument())) return;
      await run();
      await reloadDocument();
      graphRevision.value++;
    } catch (e) { notify('error', `The link could not be changed: ${errorText(e)}`); }
  }
  return (
    <div class="links-panel">
      {error && <p class="error-inline" role="alert">{error}</p>}
      <h3>Tags {d.kind === 'markdown' && <button class="ghost" onClick={editTags} aria-label="Edit tags">Edit</button>}</h3>
      <p class="tags">{(ctx?.tags ?? []).length ? ctx!.tags.map((t) => <span class="tag">#{t}</span>) : <span class="muted">none</span>}</p>
      <h3>Links</h3>
      <ul class="outgoing">{(ctx?.links ?? []).map((l) => <li><button class="link" onClick={() => follow(d.path, l)}>{l.display_text || l.target}</button> <span class="muted small">line {l.line + 1}</span></li>)}</ul>
      <h3>Backlinks</h3>
      {(ctx?.backlinks ?? []).length === 0 && <p class="muted">No document links here.</p>}
      <ul class="backlinks">{backlinksByNote(ctx?.backlinks ?? []).map(([source, rows]) => <BacklinkGroup key={source} source={source} rows={rows} />)}</ul>
      <h3>Broken links</h3>
      {(ctx?.broken_links ?? []).length === 0 && <p class="muted">None.</p>}
      <ul class="broken">{(ctx?.broken_links ?? []).map((b) => (
        <li class="unresolved">
          <button class="link" onClick={() => openDocument(d.path, b.line + 1)}>{b.target}</button> <span class="muted small">line {b.line + 1}</span>
          {b.link_type === 'wiki_link' || b.link_type === 'WikiLink' ? <>
            <button class="ghost small" onClick={() => fixLink(b.line, b.target)}>Fix</button>
            <button class="ghost small" onClick={() => removeLink(b.line, b.target)}>Unlink</button>
          </> : null}
        </li>
      ))}</ul>
    </div>
  );
}

export function TocPanel() {
  const [ctx, error] = useGraphContext();
  const d = doc.value;
  if (!d) return <p class="muted pad">Open a document to see its headings.</p>;
  const headings = ctx?.headings ?? [];
  return (
    <div class="toc-panel">
      {error && <p class="error-inline" role="alert">{error}</p>}
      {headings.length === 0 && <p class="muted pad">No headings.</p>}
      <ul class="headings">{headings.map((h) => <li style={{ paddingLeft: `${(h.level - 1) * 12}px` }}><button class="link" onClick={() => openDocument(d.path, h.line + 1)}>{h.text}</button></li>)}</ul>
    </div>
  );
}

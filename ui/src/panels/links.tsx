// The links and outline panels, both from the open document's graph context:
// outgoing links, backlinks, broken links and tags (with tag editing); the
// headings with a jump to their line.
import { useEffect, useState } from 'preact/hooks';
import { invoke, errorText } from '../bridge';
import { doc, graphRevision, editSeq, promptDialog, notify, afterTypingPause } from '../store';
import { openDocument, reloadDocument } from '../docs/opening';
import { saveDocument } from '../docs/closing';
import { parentOf } from '../files/tree';
import { followWikiLink, openAt, resolveRelative } from '../links';
import type { FileGraphContext } from '../types';
import { useRowsInView } from './rows_in_view';

/** The outline and the links panel ask once for both: a long note's context
 *  is megabytes, read on the back end's one thread that saves go through too. */
let lastContext: { path: string; revision: number; reply: Promise<FileGraphContext> } | null = null;
function graphContext(path: string, revision: number): Promise<FileGraphContext> {
  if (lastContext?.path !== path || lastContext.revision !== revision) {
    lastContext = { path, revision, reply: invoke<FileGraphContext>('get_file_graph_context', { filePath: path }) };
    lastContext.reply.catch(() => { lastContext = null; });
  }
  return lastContext.reply;
}

const refreshAfterTypingMs = 2000;
/** Notes longer than this are long (edited without colouring), and wait for this pause. */
const longNote = 1_000_000;
const longPause = 600;
const longFirstAsk = 2000;
let lastEdit = 0;
editSeq.subscribe(() => { lastEdit = Date.now(); });

function useGraphContext(): [FileGraphContext | null, string] {
  const path = doc.value?.path;
  const revision = graphRevision.value;
  // The lists shown stay until the new ones come, while the document is the same.
  const [got, setGot] = useState<{ path: string; ctx: FileGraphContext } | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    setError('');
    if (!path) return;
    let live = true;
    // A long note's lists (thousands of headings and links) are laid out
    // once typing has paused, not under the keys typed right after it opened.
    const long = (doc.value?.saved.length ?? 0) > longNote;
    const opened = Date.now();
    const cancels: (() => void)[] = [];
    const show = (ctx: FileGraphContext) => { if (live) setGot({ path, ctx }); };
    // Its context is megabytes of JSON, read on the page's thread as it
    // arrives: asked for no sooner than a moment after the open, and only
    // while typing pauses.
    const whenCalm = (fn: () => void) => {
      const early = opened + longFirstAsk - Date.now();
      if (early > 0) { const t = window.setTimeout(() => whenCalm(fn), early); cancels.push(() => clearTimeout(t)); return; }
      cancels.push(afterTypingPause(fn, longPause));
    };
    const run = () => graphContext(path, revision)
      .then((ctx) => { if (long) cancels.push(afterTypingPause(() => show(ctx), longPause)); else show(ctx); })
      .catch((e) => { if (live) setError(`The links of ${path} could not be read: ${errorText(e)}`); });
    if (got?.path !== path) {
      if (long) whenCalm(run); else run();
      return () => { live = false; cancels.forEach((c) => c()); };
    }
    // The same document after a save: asked again once typing has paused, so
    // that a long note's context never queues before the next save.
    let timer = 0;
    const stop = editSeq.subscribe(() => {
      clearTimeout(timer);
      timer = window.setTimeout(run, Math.max(0, lastEdit + refreshAfterTypingMs - Date.now()));
    });
    return () => { live = false; stop(); clearTimeout(timer); cancels.forEach((c) => c()); };
  }, [path, revision]);
  return [got && got.path === path ? got.ctx : null, error];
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

const imageFile = /\.(png|jpe?g|gif|webp|svg|bmp|avif)$/i;

/** What a link is listed as: its own text, or what it names; the size given
 *  to an embedded image ("![[photo.png|600]]", "|600x400") is no text of it. */
function linkLabel(l: FileGraphContext['links'][number]): string {
  const text = l.display_text?.trim();
  if (!text || (/^\d+(x\d+)?$/.test(text) && imageFile.test(l.target))) return l.target;
  return l.display_text;
}

/** Links listed at first: a long note has tens of thousands, more than a panel can hold. */
const firstLinks = 500;

function MoreLinks({ count, shown, onMore }: { count: number; shown: number; onMore: () => void }) {
  if (count <= shown) return null;
  return <button class="ghost small" onClick={onMore}>Show more ({count - shown} not shown)</button>;
}

export function LinksPanel() {
  const [ctx, error] = useGraphContext();
  const [shownLinks, setShownLinks] = useState(firstLinks);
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
  const groups = backlinksByNote(ctx?.backlinks ?? []);
  return (
    <div class="links-panel">
      {error && <p class="error-inline" role="alert">{error}</p>}
      <h3>Tags {d.kind === 'markdown' && <button class="ghost" onClick={editTags} aria-label="Edit tags">Edit</button>}</h3>
      <p class="tags">{(ctx?.tags ?? []).length ? ctx!.tags.map((t) => <span class="tag">#{t}</span>) : <span class="muted">none</span>}</p>
      <h3>Links</h3>
      <ul class="outgoing" data-count={(ctx?.links ?? []).length}>{(ctx?.links ?? []).slice(0, shownLinks).map((l) => <li><button class="link" onClick={() => follow(d.path, l)}>{linkLabel(l)}</button> <span class="muted small">line {l.line + 1}</span></li>)}</ul>
      <MoreLinks count={(ctx?.links ?? []).length} shown={shownLinks} onMore={() => setShownLinks(shownLinks * 4)} />
      <h3>Backlinks</h3>
      {(ctx?.backlinks ?? []).length === 0 && <p class="muted">No document links here.</p>}
      <ul class="backlinks" data-count={(ctx?.backlinks ?? []).length}>{groups.slice(0, shownLinks).map(([source, rows]) => <BacklinkGroup key={source} source={source} rows={rows} />)}</ul>
      <MoreLinks count={groups.length} shown={shownLinks} onMore={() => setShownLinks(shownLinks * 4)} />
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

/** Height of one outline row when the outline is long and only the rows in
 *  view are in the page (a long note has thousands of headings). */
const tocRow = 24;
const tocWindowFrom = 200;

export function TocPanel() {
  const [ctx, error] = useGraphContext();
  const [list, setList] = useState<HTMLUListElement | null>(null);
  const d = doc.value;
  const headings = ctx?.headings ?? [];
  const [first, last] = useRowsInView(list, headings.length, tocRow, tocWindowFrom);
  if (!d) return <p class="muted pad">Open a document to see its headings.</p>;
  const windowed = headings.length > tocWindowFrom;
  const row = (h: typeof headings[number], i: number) => (
    <li style={{ paddingLeft: `${(h.level - 1) * 12}px`, ...(windowed ? { position: 'absolute', top: `${i * tocRow}px`, height: `${tocRow}px`, left: 0, right: 0 } : {}) }}>
      <button class="link" onClick={() => openDocument(d.path, h.line + 1)}>{h.text}</button>
    </li>
  );
  return (
    <div class="toc-panel">
      {error && <p class="error-inline" role="alert">{error}</p>}
      {!ctx && !error && <p class="muted pad">Reading the headings…</p>}
      {ctx && headings.length === 0 && <p class="muted pad">No headings.</p>}
      {windowed
        ? <ul class="headings windowed" data-count={headings.length} ref={setList} style={{ position: 'relative', height: `${headings.length * tocRow}px` }}>
            {headings.slice(first, last).map((h, k) => row(h, first + k))}
          </ul>
        : <ul class="headings" data-count={headings.length}>{headings.map(row)}</ul>}
    </div>
  );
}

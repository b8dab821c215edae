// The rendered Markdown. The Markdown work happens in a worker (markdown.ts
// is the one place where Markdown becomes HTML), so the editor's thread only
// shows blocks: DOMPurify makes each one safe as it goes into the page, so
// the document's HTML never runs script (the worker's answer is outside input
// here too). Only the stretch of a note around what is on screen is in the
// page: the note is cut into runs of blocks, and a run far from view stands
// as an empty box of its height, so a 5 MB note costs the page what a short
// one does. Front matter shows as a table of properties; wiki links open
// their note (at a heading when they name one); images come through the
// project-file scheme. The preview follows the editor after a pause in
// typing; only blocks whose text changed are rendered again.
import { useEffect, useRef, useState } from 'preact/hooks';
import { invokeIfPresent, errorText } from '../bridge';
import { openDocument } from './opening';
import { parentOf, findNode } from '../files/tree';
import { notify, tree, doc, editSeq, reviewing, previewHeading, watchEditorChanges, openEditorView } from '../store';
import { followWikiLink, openAt, wikiLinkLeads, splitAnchor, resolveRelative, offerNewNote } from '../links';
import { taskItemsOf } from './markdown';
import { toggleTask } from './editor_extras';
import { followEditorScroll } from './preview_follow';
import { fillEmbeds, embedBudget } from './embeds';
import { drawDiagrams } from './diagrams';
import { toFragment } from './safe_html';
import { markdownInWorker } from './preview_link';
import { NoteView, longNote } from './preview_blocks';

function markUnresolved(elements: HTMLElement[], path: string) {
  for (const el of elements) {
    for (const a of Array.from(el.querySelectorAll<HTMLAnchorElement>('a[data-wikilink]'))) {
      wikiLinkLeads(a.dataset.wikilink!, path).then((ok) => {
        if (!ok) { a.classList.add('unresolved'); a.title = 'No document of this name yet'; }
      });
    }
  }
}

/** Fills the embeds of blocks just shown and draws their diagrams (those
 *  inside embedded notes too). */
function showEmbedsAndDiagrams(elements: HTMLElement[], path: string) {
  const render = async (markdown: string, notePath: string) => toFragment(await markdownInWorker(markdown), notePath);
  // The blocks shown together share one budget of embed boxes.
  const budget = embedBudget();
  for (const el of elements) {
    if (!el.querySelector('.embed-slot, .mermaid-diagram')) continue;
    fillEmbeds(el, path, render, budget).then(() => drawDiagrams(el));
  }
}

/** How long typing must pause before the preview follows: longer for long texts. */
function pauseFor(chars: number): number {
  return chars < 100_000 ? 150 : chars < 1_000_000 ? 300 : 600;
}

export function Preview({ path }: { path: string }) {
  const scroller = useRef<HTMLDivElement>(null);
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<NoteView | null>(null);
  const pathNow = useRef(path);
  pathNow.current = path;
  const [rendering, setRendering] = useState(false);
  const [drawnFor, setDrawnFor] = useState(-1);
  const seq = editSeq.value;
  const docId = doc.value?.id ?? -1;
  const hidden = reviewing.value !== null;
  const chars = doc.value?.saved.length ?? 0;

  // One view a note: made when the note opens, let go (and the worker's copy
  // with it) when it closes.
  useEffect(() => {
    const v = new NoteView(docId, scroller.current!, host.current!, () => pathNow.current,
      (made) => { setDrawnFor(docId); markUnresolved(made, pathNow.current); showEmbedsAndDiagrams(made, pathNow.current); }, setRendering);
    view.current = v;
    const stop = watchEditorChanges((id, changes) => { if (id === docId) v.changed(changes); });
    const onScroll = () => v.scheduleRelease();
    scroller.current!.addEventListener('scroll', onScroll, { passive: true });
    const box = scroller.current!;
    const unfollow = followEditorScroll(box, (line) => v.placeOfLine(line));
    return () => { stop(); unfollow(); box.removeEventListener('scroll', onScroll); v.close(); view.current = null; host.current?.replaceChildren(); };
  }, [docId]);

  useEffect(() => {
    const v = view.current;
    if (!v || hidden) return;
    const timer = setTimeout(() => { v.request(); }, v.runs.length ? pauseFor(doc.value?.saved.length ?? 0) : 0);
    return () => clearTimeout(timer);
  }, [seq, docId, hidden]);

  // A followed heading link brings its heading into view here too, once rendered.
  useEffect(() => {
    const want = previewHeading.value;
    const v = view.current;
    if (!want || want.docId !== doc.value?.id || !v || rendering) return;
    v.showHeading(want.slug).then((shown) => { if (shown && previewHeading.value === want) previewHeading.value = null; });
  }, [previewHeading.value, rendering]);

  async function onClick(ev: MouseEvent) {
    const box = (ev.target as HTMLElement).closest<HTMLInputElement>('input.task-box');
    if (box) { tickBox(ev, box); return; }
    const a = (ev.target as HTMLElement).closest('a');
    if (!a) return;
    ev.preventDefault();
    const wiki = a.getAttribute('data-wikilink');
    if (wiki) { await followWikiLink(wiki, path); return; }
    const href = a.getAttribute('href') ?? '';
    if (/^(https?:|mailto:)/i.test(href)) {
      invokeIfPresent('open_url', { url: href }).catch((e) => notify('error', errorText(e)));
      return;
    }
    const [file, anchor] = splitAnchor(href);
    let decodedAnchor = anchor;
    try { decodedAnchor = anchor && decodeURIComponent(anchor); } catch { /* kept as written */ }
    if (!file) { await openAt(null, decodedAnchor, false); return; }
    let target: string;
    try { target = resolveRelative(parentOf(path), decodeURI(file)); } catch { target = file; }
    if (findNode(tree.value, target)) {
      if (decodedAnchor) await openAt(target, decodedAnchor, false); else await openDocument(target);
    } else if (/\.(md|markdown)$/i.test(target)) await offerNewNote(file, target);
    else notify('warning', `${target} is not in the project.`);
  }

  /** A click on a box ticks the task off in the editor, as one undoable
   *  edit; the box itself is left as the text has it (the preview draws it
   *  again from the text, and keeps the element of a block whose text comes
   *  back, so a box turned by the click would show a state the text does
   *  not have). The box is found as the same item of its block's text now,
   *  so an edit since the preview was drawn never ticks another. */
  function tickBox(ev: MouseEvent, box: HTMLInputElement) {
    const wasChecked = !box.checked; // the click has turned it, until the click is cancelled
    ev.preventDefault();
    const block = box.closest<HTMLElement>('.md-block');
    const editor = openEditorView();
    const lines = block && view.current?.linesOf(block);
    if (!block || !editor || !lines) return;
    const d = editor.state.doc;
    if (lines.start >= d.lines) return;
    const end = Math.min(lines.end, d.lines);
    const text = d.sliceString(d.line(lines.start + 1).from, d.line(end).to);
    const boxes = Array.from(block.querySelectorAll('input.task-box'));
    const items = taskItemsOf(text);
    const nth = boxes.indexOf(box);
    if (items.length === boxes.length && items[nth]) toggleTask(editor, lines.start + items[nth].line + 1, wasChecked);
  }

  return (
    <div class="preview markdown-body" ref={scroller} aria-busy={rendering} onClick={onClick}>
      {chars > longNote && drawnFor !== docId && (
        <p class="preview-wait muted" role="status">
          This note is long ({(chars / 1e6).toFixed(1)} MB): its preview is drawn a moment after it opens, once typing pauses.
        </p>
      )}
      <div ref={host} class="md-blocks" />
    </div>
  );
}

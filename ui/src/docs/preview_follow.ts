// The preview follows the editor's scroll: the line at the top of the
// editor is brought to the top of the preview, part way through its block
// as far as the editor is through the block's lines; at either end of the
// editor the preview goes to that end too. Only the editor leads: scrolling
// the preview by hand moves nothing else.
import type { EditorView } from '@codemirror/view';
import { openEditorView } from '../store';

/** Where a fractional 0-based line of the note is in the preview, in pixels
 *  from its top, or null while its block is not known yet. */
export type PlaceOfLine = (line: number) => number | null;

/** The fractional 0-based line at the top of the editor's view. */
function topLine(view: EditorView): number {
  const top = view.scrollDOM.scrollTop;
  const block = view.lineBlockAtHeight(top);
  const within = block.height > 0 ? Math.min(1, Math.max(0, (top - block.top) / block.height)) : 0;
  return view.state.doc.lineAt(block.from).number - 1 + within;
}

/** Follows the scroll of the editor beside `preview` (the same split) until
 *  the returned function is called. */
export function followEditorScroll(preview: HTMLElement, placeOf: PlaceOfLine): () => void {
  let frame = 0;
  const follow = () => {
    frame = 0;
    const view = openEditorView();
    if (!view || !preview.parentElement?.contains(view.scrollDOM)) return;
    const s = view.scrollDOM;
    const end = preview.scrollHeight - preview.clientHeight;
    if (s.scrollTop <= 0) { preview.scrollTop = 0; return; }
    if (s.scrollTop + s.clientHeight >= s.scrollHeight - 2) { preview.scrollTop = end; return; }
    const at = placeOf(topLine(view));
    if (at !== null) preview.scrollTop = Math.min(end, Math.max(0, at));
  };
  const onScroll = (e: Event) => {
    const target = e.target as HTMLElement;
    if (!target.classList?.contains('cm-scroller') || frame) return;
    frame = requestAnimationFrame(follow);
  };
  document.addEventListener('scroll', onScroll, true);
  return () => { document.removeEventListener('scroll', onScroll, true); if (frame) cancelAnimationFrame(frame); };
}

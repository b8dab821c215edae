// Formatting commands of the Markdown editor, shared by the toolbar and the
// keyboard (Ctrl+B, Ctrl+I, Ctrl+K): each takes the editor and answers
// whether it did something, as an editor command does.
import type { EditorView } from '@codemirror/view';
import { startCompletion } from '@codemirror/autocomplete';

/** Wraps the selection in marks (`**` for bold); marks already around it
 *  come off again, so the same key turns the style on and off. */
export function wrap(v: EditorView, before: string, after = before): boolean {
  const { from, to } = v.state.selection.main;
  const text = v.state.sliceDoc(from, to);
  const outside = v.state.sliceDoc(from - before.length, from) === before && v.state.sliceDoc(to, to + after.length) === after;
  // "**" around "*x*" is bold around italic, not italic to take off.
  const longer = outside && before.length === 1 && v.state.sliceDoc(from - 2, from) === before + before
    && v.state.sliceDoc(to, to + 2) === after + after;
  if (outside && !longer && text) {
    v.dispatch({
      changes: [{ from: from - before.length, to: from, insert: '' }, { from: to, to: to + after.length, insert: '' }],
      selection: { anchor: from - before.length, head: to - before.length },
    });
  } else {
    v.dispatch({ changes: { from, to, insert: before + text + after }, selection: { anchor: from + before.length, head: from + before.length + text.length } });
  }
  v.focus();
  return true;
}

export const bold = (v: EditorView) => wrap(v, '**');
export const italic = (v: EditorView) => wrap(v, '*');
export const inlineCode = (v: EditorView) => wrap(v, '`');

/** A Markdown link: the selection becomes its text and the cursor waits for
 *  the address; with nothing selected, the cursor waits for the text. */
export function markdownLink(v: EditorView): boolean {
  const { from, to } = v.state.selection.main;
  const text = v.state.sliceDoc(from, to);
  const at = text ? from + text.length + 3 : from + 1;
  v.dispatch({ changes: { from, to, insert: `[${text}]()` }, selection: { anchor: at } });
  v.focus();
  return true;
}

/** A wiki link around the selection; with nothing selected, an empty link
 *  with the cursor inside and the note names offered. */
export function wikiLink(v: EditorView): boolean {
  const { from, to } = v.state.selection.main;
  if (from !== to) return wrap(v, '[[', ']]');
  v.dispatch({ changes: { from, insert: '[[]]' }, selection: { anchor: from + 2 } });
  v.focus();
  startCompletion(v);
  return true;
}

/** Puts a mark at the start of the cursor's line (a heading, a list item). */
export function prefixLine(v: EditorView, prefix: string): boolean {
  const line = v.state.doc.lineAt(v.state.selection.main.from);
  v.dispatch({ changes: { from: line.from, insert: prefix } });
  v.focus();
  return true;
}

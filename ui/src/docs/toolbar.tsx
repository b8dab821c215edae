// The formatting toolbar over the Markdown editor: wraps or prefixes the
// selection in the editor that has focus.
import { openEditorView } from '../store';
import { startCompletion } from '@codemirror/autocomplete';

const editorView = openEditorView;

function wrap(before: string, after = before) {
  const v = editorView();
  if (!v) return;
  const { from, to } = v.state.selection.main;
  const text = v.state.sliceDoc(from, to);
  v.dispatch({ changes: { from, to, insert: before + text + after }, selection: { anchor: from + before.length, head: from + before.length + text.length } });
  v.focus();
}

/** A wiki link around the selection; with nothing selected, an empty link
 *  with the cursor inside and the note names offered. */
function wikiLink() {
  const v = editorView();
  if (!v) return;
  const { from, to } = v.state.selection.main;
  if (from !== to) { wrap('[[', ']]'); return; }
  v.dispatch({ changes: { from, insert: '[[]]' }, selection: { anchor: from + 2 } });
  v.focus();
  startCompletion(v);
}

function prefixLine(prefix: string) {
  const v = editorView();
  if (!v) return;
  const line = v.state.doc.lineAt(v.state.selection.main.from);
  v.dispatch({ changes: { from: line.from, insert: prefix } });
  v.focus();
}

const buttons: [string, string, () => void][] = [
  ['B', 'Bold', () => wrap('**')],
  ['I', 'Italic', () => wrap('*')],
  ['H', 'Heading', () => prefixLine('## ')],
  ['•', 'Bulleted list', () => prefixLine('- ')],
  ['“', 'Quote', () => prefixLine('> ')],
  ['<>', 'Code', () => wrap('`')],
  ['[[ ]]', 'Wiki link', wikiLink],
];

export function Toolbar() {
  return (
    <div class="format-toolbar" role="toolbar" aria-label="Formatting">
      {buttons.map(([label, title, run]) => <button class="ghost" title={title} aria-label={title} onMouseDown={(e) => e.preventDefault()} onClick={run}>{label}</button>)}
    </div>
  );
}

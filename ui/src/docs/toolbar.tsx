// The formatting toolbar over the Markdown editor: wraps or prefixes the
// selection in the editor that has focus.
import type { EditorView } from '@codemirror/view';
import { openEditorView } from '../store';
import { bold, italic, inlineCode, wikiLink, prefixLine } from './format';

const buttons: [string, string, (v: EditorView) => boolean][] = [
  ['B', 'Bold (Ctrl+B)', bold],
  ['I', 'Italic (Ctrl+I)', italic],
  ['H', 'Heading', (v) => prefixLine(v, '## ')],
  ['•', 'Bulleted list', (v) => prefixLine(v, '- ')],
  ['“', 'Quote', (v) => prefixLine(v, '> ')],
  ['<>', 'Code', inlineCode],
  ['[[ ]]', 'Wiki link', wikiLink],
];

export function Toolbar() {
  return (
    <div class="format-toolbar" role="toolbar" aria-label="Formatting">
      {buttons.map(([label, title, run]) => (
        <button class="ghost" title={title} aria-label={title.replace(/ \(.*\)$/, '')} onMouseDown={(e) => e.preventDefault()}
          onClick={() => { const v = openEditorView(); if (v) run(v); }}>{label}</button>
      ))}
    </div>
  );
}

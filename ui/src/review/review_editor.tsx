// The proposed text of one file, editable before it is accepted: a real
// editor (the notes' editor's setup, without a note behind it). The text is
// handed back on each change; nothing is saved anywhere by this editor.
import { useEffect, useRef } from 'preact/hooks';
import { EditorState } from '@codemirror/state';
import { EditorView, keymap, drawSelection, highlightActiveLine } from '@codemirror/view';
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import { markdown } from '@codemirror/lang-markdown';
import { editorExtras } from '../docs/editor_extras';

/** Texts past this length are edited without Markdown colouring, as in notes. */
const colourUpTo = 200_000;

export function ProposedTextEditor({ path, initial, onText }: { path: string; initial: string; onText: (text: string) => void }) {
  const host = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const isMarkdown = /\.(md|markdown)$/i.test(path);
    const view = new EditorView({
      parent: host.current!,
      state: EditorState.create({
        doc: initial,
        extensions: [
          history(), drawSelection(), highlightActiveLine(), EditorView.lineWrapping,
          isMarkdown && initial.length <= colourUpTo ? markdown() : [],
          editorExtras(isMarkdown),
          keymap.of([indentWithTab, ...defaultKeymap, ...historyKeymap]),
          EditorView.updateListener.of((u) => { if (u.docChanged) onText(u.state.doc.toString()); }),
        ],
      }),
    });
    (host.current as any).cmView = view;
    view.focus();
    return () => view.destroy();
  }, []);
  return <div class="review-editor" ref={host} aria-label={`Proposed text of ${path}`} />;
}

// The CodeMirror editor of Markdown and plain text, following the editor
// preferences; Ctrl+S saves.
import { useEffect, useRef } from 'preact/hooks';
import { EditorState, Compartment } from '@codemirror/state';
import { EditorView, keymap, lineNumbers, highlightActiveLine, drawSelection } from '@codemirror/view';
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import { markdown } from '@codemirror/lang-markdown';
import { syntaxHighlighting, HighlightStyle, indentUnit } from '@codemirror/language';
import { tags as t } from '@lezer/highlight';
import { doc, prefs, docRevision } from '../store';
import { saveDocument } from '../actions';

const settings = new Compartment();

// Colours from the page's theme variables, so light and dark both read well.
const highlight = HighlightStyle.define([
  { tag: t.heading, fontWeight: '700', color: 'var(--text)' },
  { tag: [t.strong], fontWeight: '700' },
  { tag: [t.emphasis], fontStyle: 'italic' },
  { tag: [t.link, t.url], color: 'var(--accent)' },
  { tag: [t.monospace], fontFamily: '"DejaVu Sans Mono", monospace' },
  { tag: [t.quote], color: 'var(--muted)', fontStyle: 'italic' },
  { tag: [t.processingInstruction, t.meta, t.contentSeparator], color: 'var(--muted)' },
  { tag: [t.angleBracket, t.tagName, t.attributeName], color: 'var(--muted)' },
]);

function settingsFor(isMarkdown: boolean) {
  const p = prefs.value;
  const numbers = isMarkdown ? p?.show_line_numbers_styled || !p?.show_formatting : p?.show_line_numbers_plain;
  const tab = p?.tab_size ?? 4;
  return [
    numbers ? lineNumbers() : [],
    EditorState.tabSize.of(tab),
    indentUnit.of(' '.repeat(tab)),
    EditorView.contentAttributes.of({ spellcheck: p?.spell_check ? 'true' : 'false', 'aria-label': 'Document text' }),
  ];
}

export function Editor({ path, isMarkdown }: { path: string; isMarkdown: boolean }) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);

  useEffect(() => {
    const initial = doc.value?.text ?? '';
    const v = new EditorView({
      parent: host.current!,
      state: EditorState.create({
        doc: initial,
        extensions: [
          history(), drawSelection(), highlightActiveLine(), EditorView.lineWrapping,
          isMarkdown ? markdown() : [],
          syntaxHighlighting(highlight),
          keymap.of([
            { key: 'Mod-s', preventDefault: true, run: () => { saveDocument(); return true; } },
            indentWithTab, ...defaultKeymap, ...historyKeymap,
          ]),
          settings.of(settingsFor(isMarkdown)),
          EditorView.updateListener.of((u) => {
            if (!u.docChanged || !doc.value || doc.value.path !== path) return;
            doc.value = { ...doc.value, text: u.state.doc.toString() };
          }),
        ],
      }),
    });
    view.current = v;
    (host.current as any).cmView = v; // for the window tests
    v.focus();
    return () => { v.destroy(); view.current = null; };
  }, [path]);

  // Preferences changed.
  useEffect(() => {
    view.current?.dispatch({ effects: settings.reconfigure(settingsFor(isMarkdown)) });
  }, [prefs.value, isMarkdown]);

  // The file changed under the editor (restore, accept, tag edit).
  useEffect(() => {
    const v = view.current;
    const text = doc.value?.text ?? '';
    if (v && v.state.doc.toString() !== text) v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: text } });
  }, [docRevision.value]);

  // Jump to a line asked for by search, the outline or a link.
  const seq = doc.value?.jumpSeq;
  useEffect(() => {
    const v = view.current;
    const line = doc.value?.jumpLine;
    if (!v || !line) return;
    const n = Math.min(Math.max(1, line), v.state.doc.lines);
    const l = v.state.doc.line(n);
    v.dispatch({ selection: { anchor: l.from, head: l.to }, effects: EditorView.scrollIntoView(l.from, { y: 'center' }) });
    v.focus();
  }, [seq, path]);

  const p = prefs.value;
  const style = {
    fontSize: `${p?.text_size ?? 14}px`,
    lineHeight: String(p?.line_height ?? 1.7),
  };
  return <div class="editor" ref={host} style={style} data-font={p?.font_family ?? 'inter'} />;
}

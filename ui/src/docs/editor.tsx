// The CodeMirror editor of Markdown and plain text, following the editor
// preferences: Ctrl+S saves, Ctrl+F finds in the note, "[[" completes note
// names and headings, Alt+Left and Alt+Right go back and forward. The text
// stays in the editor; a keystroke bumps a counter and keeps its change for
// the next save (which sends the changes alone), and a very long note goes
// without colouring, so typing costs the same in a 5 MB note as in a short
// one.
import { useEffect, useRef } from 'preact/hooks';
import { EditorState, Compartment } from '@codemirror/state';
import { EditorView, keymap, lineNumbers, highlightActiveLine, drawSelection } from '@codemirror/view';
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import { search, searchKeymap } from '@codemirror/search';
import { autocompletion, completionKeymap } from '@codemirror/autocomplete';
import { markdown } from '@codemirror/lang-markdown';
import { syntaxHighlighting, HighlightStyle, indentUnit } from '@codemirror/language';
import { tags as t } from '@lezer/highlight';
import { doc, prefs, docRevision, editSeq, cleanSeq, setLiveEditor, dropLiveEditor, editorChanged, type OpenDoc } from '../store';
import { parkEditor, takeParked, tabsRevision, focusNoteById } from '../tabs/open_notes';
import { saveDocument } from './closing';
import { goBack, goForward } from './opening';
import { wikiLinkCompletions } from './completion';
import { editorExtras } from './editor_extras';
import { SavePoint } from './save_point';
import { noteEdited } from './drafts';
import { frontMatter } from './editor_front_matter';

const settings = new Compartment();

/** Notes longer than this are edited without Markdown colouring. Its parser
 *  has to reach the lines on screen before it can colour them, and until it
 *  has, every key pays a share of that walk: in a 5 MB note typed at its end,
 *  most of each key's time. The note stays Markdown for everything else. */
const colourUpTo = 1_000_000;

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

/** The preferences the editor's settings follow, as one value that changes
 *  only when one of them does. */
function settingsChoice(isMarkdown: boolean) {
  const p = prefs.value;
  const numbers = !!(isMarkdown ? p?.show_line_numbers_styled || !p?.show_formatting : p?.show_line_numbers_plain);
  return `${numbers} ${p?.tab_size ?? 4} ${!!p?.spell_check}`;
}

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

// Whether the person's last act was with the mouse rather than a key.
let pointerLast = false;
document.addEventListener('mousedown', () => { pointerLast = true; }, true);
document.addEventListener('keydown', () => { pointerLast = false; }, true);

/** The editor may take the focus when it appears unless the person is busy
 *  elsewhere: a dialog is open, they are typing into another field, or they
 *  clicked a note in the file list (whose keys, Delete among them, then act
 *  on that row: the editor takes keys once clicked or tabbed into; Enter on
 *  a row still opens the note for typing). */
function mayTakeFocus(host: HTMLElement): boolean {
  if (document.querySelector('.modal-backdrop, .quick-open')) return false;
  const a = document.activeElement as HTMLElement | null;
  if (!a || a === document.body || host.contains(a)) return true;
  if (pointerLast && a.closest('.files-panel')) return false;
  return !(a.matches('input, textarea, select, [contenteditable="true"]'));
}

/** The editor of one opening: the focused note's (`doc`), or with the main
 *  area split, the other side's. Only the focused one moves `editSeq`. */
export function Editor({ isMarkdown, note }: { isMarkdown: boolean; note?: OpenDoc }) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const savePoint = useRef<SavePoint | null>(null);
  const revisionSeen = useRef(0);
  /** The settings' choice the editor's state was last given. */
  const choiceSeen = useRef<string | null>(null);
  const d = note ?? doc.value!;

  useEffect(() => {
    const docId = d.id;
    // An editor that left the page with its note still open in a tab comes
    // back as it was: text, undo, selection and scroll.
    const kept = takeParked(docId);
    // Where the text stands against the file's, followed change by change:
    // a key never compares or copies the whole text.
    let point: SavePoint;
    const state = kept.parked?.state ?? EditorState.create({
      doc: d.saved,
      extensions: [
        history(), drawSelection(), highlightActiveLine(), EditorView.lineWrapping,
        isMarkdown && d.saved.length <= colourUpTo ? markdown({ extensions: [frontMatter] }) : [],
        syntaxHighlighting(highlight),
        // A match found is shown mid-editor, not at its edge.
        search({ top: true, scrollToMatch: (range) => EditorView.scrollIntoView(range, { y: 'center' }) }),
        // The line being typed keeps a little room below it.
        EditorView.cursorScrollMargin.of(40),
        isMarkdown ? autocompletion({ override: [wikiLinkCompletions], icons: false, activateOnTypingDelay: 50 }) : [],
        editorExtras(isMarkdown),
        keymap.of([
          { key: 'Mod-s', preventDefault: true, run: () => { saveDocument(); return true; } },
          { key: 'Alt-ArrowLeft', preventDefault: true, run: () => { goBack(); return true; } },
          { key: 'Alt-ArrowRight', preventDefault: true, run: () => { goForward(); return true; } },
          ...completionKeymap, ...searchKeymap, indentWithTab, ...defaultKeymap, ...historyKeymap,
        ]),
        settings.of(settingsFor(isMarkdown)),
        // A click into the other side of a split moves the focus there.
        EditorView.domEventHandlers({ focus: () => { focusNoteById(docId); } }),
        EditorView.updateListener.of((u) => {
          if (!u.docChanged) return;
          point.changed(u.changes);
          noteEdited(docId, u.state.doc.length);
          if (doc.value?.id !== docId) { tabsRevision.value++; return; }
          editorChanged(docId, u.changes);
          const seq = editSeq.value + 1;
          editSeq.value = seq;
          // Clean again when the text is back to the saved one.
          if (point.isAt(u.state.doc)) cleanSeq.value = seq;
        }),
      ],
    });
    point = kept.parked?.point ?? new SavePoint(state.doc, d.saved);
    // A state kept while the note was behind may hold settings changed since.
    choiceSeen.current = kept.parked ? null : settingsChoice(isMarkdown);
    savePoint.current = point;
    revisionSeen.current = docRevision.peek();
    const v = new EditorView({ parent: host.current!, state });
    // Its first line shown as followed while it scrolled (the snapshot alone
    // is taken as the editor leaves the page, when it may read no scroll).
    if (kept.parked) {
      v.dispatch({ effects: kept.parked.top !== undefined
        ? EditorView.scrollIntoView(Math.min(kept.parked.top, v.state.doc.length), { y: 'start' }) : kept.parked.scroll });
    }
    // Unsaved text of an earlier session comes back as an unsaved edit,
    // then the cursor and the first line shown as they were left.
    if (kept.draft !== undefined && kept.draft !== v.state.doc.toString()) {
      v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: kept.draft }, userEvent: 'input.restore' });
    }
    if (kept.place) {
      const len = v.state.doc.length, at = (n: number) => Math.max(0, Math.min(len, n));
      v.dispatch({ selection: { anchor: at(kept.place.anchor), head: at(kept.place.head) },
        effects: EditorView.scrollIntoView(at(kept.place.top), { y: 'start' }) });
    }
    if (doc.value?.id === docId) {
      if (point.isAt(v.state.doc)) cleanSeq.value = editSeq.value; else editSeq.value++;
    }
    view.current = v;
    (host.current as any).cmView = v; // for the toolbar and the window tests
    setLiveEditor({
      docId,
      view: v,
      text: () => v.state.doc.toString(),
      line: () => v.state.doc.lineAt(v.state.selection.main.head).number,
      lines: () => { const text = v.state.doc; return { [Symbol.iterator]: () => text.iterLines() }; },
      savePoint: point,
    });
    if (doc.value?.id === docId && mayTakeFocus(host.current!)) v.focus();
    // The first line shown, followed as it scrolls, for the session kept.
    let top = kept.parked?.top ?? kept.place?.top ?? 0, topLater = 0;
    const onScroll = () => {
      if (topLater) return;
      topLater = requestAnimationFrame(() => { topLater = 0; top = v.lineBlockAtHeight(v.scrollDOM.scrollTop).from; });
    };
    v.scrollDOM.addEventListener('scroll', onScroll, { passive: true });
    return () => {
      cancelAnimationFrame(topLater);
      dropLiveEditor(docId, v);
      parkEditor(docId, { state: v.state, point, scroll: v.scrollSnapshot(), top });
      v.destroy();
      view.current = null;
    };
  }, [d.id]);

  // Preferences the settings follow changed (others leave the editor as it is).
  const choice = settingsChoice(isMarkdown);
  useEffect(() => {
    if (choiceSeen.current === choice) return;
    choiceSeen.current = choice;
    view.current?.dispatch({ effects: settings.reconfigure(settingsFor(isMarkdown)) });
  }, [choice]);

  // The file changed under the editor (restore, accept, tag edit, link
  // update, another program): the editor shows it, and it is the text saved.
  useEffect(() => {
    const v = view.current, point = savePoint.current;
    if (!v || !point || docRevision.value === revisionSeen.current) return;
    revisionSeen.current = docRevision.value;
    // Only the focused note was read again; the other side keeps its text.
    if (doc.value?.id !== d.id) return;
    const text = doc.value?.saved ?? '';
    if (v.state.doc.toString() !== text) v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: text } });
    point.reset(v.state.doc, text);
    cleanSeq.value = editSeq.value;
  }, [docRevision.value]);

  // Jump to a line asked for by search, the outline or a link.
  const seq = d.jumpSeq;
  useEffect(() => {
    const v = view.current;
    const line = d.jumpLine;
    if (!v || !line) return;
    const n = Math.min(Math.max(1, line), v.state.doc.lines);
    const l = v.state.doc.line(n);
    v.dispatch({ selection: { anchor: l.from, head: l.to }, effects: EditorView.scrollIntoView(l.from, { y: 'start', yMargin: 40 }) });
    if (mayTakeFocus(host.current!)) v.focus();
  }, [seq, d.id]);

  const p = prefs.value;
  const style = {
    fontSize: `${p?.text_size ?? 14}px`,
    lineHeight: String(p?.line_height ?? 1.7),
  };
  return <div class="editor" ref={host} style={style} data-font={p?.font_family ?? 'inter'} />;
}

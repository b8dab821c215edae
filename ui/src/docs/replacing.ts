// Steps that replace the text of notes (an accept, a revert, a restore from
// a checkpoint or a version, links rewritten, another program's change):
// every open note they touch is asked about and read again, in whichever
// tab or side it is, not only the focused one. Before the step, unsaved text
// of a note behind is saved or kept aside as its draft, as the person
// chooses; after it, the tab shows the new text and its save point is the
// new file, so that the old text is never written back over it.
import { EditorView } from '@codemirror/view';
import { invoke, errorText } from '../bridge';
import { doc, docRevision, choiceDialog, notify, liveEditorOf } from '../store';
import { allNotes, markGone, tabsRevision, type NoteRecord } from '../tabs/open_notes';
import { saveNote, unsavedNow, editable, saveRunning, unchangedOnDisk, textOnDisk } from './note_saving';
import { textHash } from '../text_hash';
import { keepAside, forgetDraft } from './drafts';

/** Before a step that replaces the text of the notes `touches` picks: each
 *  one open behind (not the focused note, which the step saves itself) with
 *  unsaved text is shown by name with Save first / Keep my text as a draft
 *  / Cancel. False when the person cancelled, or a save or a draft failed
 *  (said in a notice): the step must not run. */
export async function settleNotesBehind(touches: (path: string) => boolean, step: string): Promise<boolean> {
  for (const r of allNotes()) {
    if (r.gone || doc.value?.id === r.doc.id || !touches(r.doc.path) || !unsavedNow(r)) continue;
    const choice = await choiceDialog('Unsaved changes',
      `${r.doc.path}, open in a tab, has changes that are not saved, and ${step} replaces its text. Save your text first, or keep it as a draft of the note?`,
      ['Save first', 'Keep my text as a draft', 'Cancel']);
    if (choice === 0) {
      if (!(await saveNote(r))) return false;
    } else if (choice === 1) {
      if (!(await keepAside(r))) {
        notify('error', `Your text of ${r.doc.path} could not be kept as a draft, so nothing was changed.`, 0, 'aside:' + r.doc.path);
        return false;
      }
      notify('info', `Your unsaved text of ${r.doc.path} is kept as a draft of it; the note offers it back when it opens next.`,
        20000, 'aside:' + r.doc.path);
    } else return false;
  }
  return true;
}

/** Puts the file's new text into an open note, wherever its text is held:
 *  the editor on the page, the state kept while its tab is behind, or the
 *  record alone. Its save point becomes that text. */
export function takeFileText(r: NoteRecord, text: string) {
  // What the tab held was saved, kept aside or declined first: its draft goes.
  r.draft = undefined;
  forgetDraft(r.doc.path);
  if (doc.value?.id === r.doc.id) {
    doc.value = { ...doc.value, saved: text };
    docRevision.value++;
    return;
  }
  r.doc = { ...r.doc, saved: text };
  const live = liveEditorOf(r.doc.id);
  if (live) {
    const v = live.view;
    if (v.state.doc.toString() !== text) v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: text } });
    live.savePoint.reset(v.state.doc, text);
  } else if (r.parked) {
    const state = r.parked.state.update({ changes: { from: 0, to: r.parked.state.doc.length, insert: text } }).state;
    r.parked.point.reset(state.doc, text);
    const at = Math.min(r.parked.top ?? 0, state.doc.length);
    r.parked = { ...r.parked, state, top: at, scroll: EditorView.scrollIntoView(at, { y: 'start' }) };
  }
  tabsRevision.value++;
}

/** Reads again every open note behind (not the focused one) that a step
 *  changed; one that is gone keeps its tab, which says so. */
export async function readNotesBehindAgain(touches: (path: string) => boolean) {
  const behind = allNotes().filter((r) => !r.gone && doc.value?.id !== r.doc.id && editable(r.doc) && touches(r.doc.path));
  await Promise.all(behind.map(async (r) => {
    const id = r.doc.id;
    try {
      const text = await invoke<string>('read_file', { path: r.doc.path });
      if (r.doc.id === id && !r.gone) takeFileText(r, text);
    } catch (e) {
      if (/\(os error 2\)/.test(errorText(e))) markGone(r.doc.path);
    }
  }));
}

/** The person declined a note's unsaved text ("Don't save") and the note
 *  stays open: it shows its file's text again. */
export function dropUnsavedText(r: NoteRecord) {
  const point = liveEditorOf(r.doc.id)?.savePoint ?? r.parked?.point;
  takeFileText(r, point ? point.text() : r.doc.saved);
}

/** Another program may have changed the files of open notes (the window
 *  came back, a tab came forward): each open note without unsaved text, in
 *  whichever tab or side, shows its file as it is now, so that a save from
 *  it never writes the old text back over the new. A note with unsaved text
 *  keeps it, as the focused one always has: its save keeps the other text
 *  in the note's history first. */
export async function followOutsideChanges() {
  await Promise.all(allNotes().filter((r) => !r.gone && editable(r.doc)).map(followOutsideChangeOf));
}

/** The same for one note: the one a tab brought forward (the notes behind
 *  are looked at as they come forward, and all of them when the window
 *  comes back), so a switch asks about one file, not every open tab's. */
export async function followOutsideChangeOfNote(r: NoteRecord) {
  if (!r.gone && editable(r.doc)) await followOutsideChangeOf(r);
}

async function followOutsideChangeOf(r: NoteRecord) {
  if (unsavedNow(r) || saveRunning()) return;
  const id = r.doc.id;
  const point = () => liveEditorOf(id)?.savePoint ?? r.parked?.point;
  // Told by the hash first: a long note's text is read only when it changed.
  if (await unchangedOnDisk(r.doc.path, point()?.savedHash() ?? textHash(r.doc.saved))) return;
  let onDisk: string | null;
  try { onDisk = await textOnDisk(r.doc.path); } catch { return; }
  // Typing or a save meanwhile wins over what was read.
  if (onDisk === null || r.doc.id !== id || r.gone || unsavedNow(r) || saveRunning()) return;
  if (onDisk === (point()?.text() ?? r.doc.saved)) return;
  takeFileText(r, onDisk);
}

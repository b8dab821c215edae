// Unsaved text as notes close: the questions of a close, a switch, the
// window's close button and a project change, each note asked by its own
// name and each answer applied to that note; what is kept as Velna ends.
import { invokeIfPresent } from '../bridge';
import { prefs, doc, dirty, choiceDialog, openSavePoint, openEditorView } from '../store';
import { recordSessionEnd } from '../history/recording';
import { allNotes, noteText, noteById, sessionHooks, type NoteRecord } from '../tabs/open_notes';
import { saveNote, unsavedNow } from './note_saving';
import { keepAllDrafts, draftsWritten, declineText, undoDeclines, isDeclined } from './drafts';
import { showForQuestion } from './offered_texts';

/** Saves the focused note; false when it could not be saved.
 *  `unattended`: nobody is there to answer a question. */
export async function saveDocument(unattended = false): Promise<boolean> {
  const d = doc.value;
  const r = d ? noteById(d.id) : undefined;
  return r ? saveNote(r, unattended) : true;
}

/** Notes that were deleted while open keep their last text as drafts, which
 *  their next opening (a restore, an undone delete) offers back. */
export async function keepDraftsOf(records: NoteRecord[]) {
  await Promise.all(records.map(async (r) => {
    const t = noteText(r);
    if (!t?.unsaved) return;
    try { await invokeIfPresent('keep_recovery_draft', { path: r.doc.path, text: t.text() }); } catch { /* the Trash holds the file */ }
  }));
}

/** Velna ends without anyone to ask (a logout, a kill): the unsaved text of
 *  every open note is kept as its draft first, one quick write each, then
 *  saved as usual with auto-save on (the drafts then go). Nothing typed is
 *  lost when the save cannot finish in time, or is refused. */
export async function keepUnsavedText() {
  await keepAllDrafts();
  if (prefs.value?.auto_save) await saveAllNotes();
}

/** Saves every open note with unsaved text, unattended; the drafts of
 *  those that could not be saved stay. */
async function saveAllNotes() {
  for (const r of allNotes()) if (!r.gone && unsavedNow(r)) await saveNote(r, true);
}

/** The window is closing. `unattended` (a logout, a kill): unsaved text is
 *  kept (keepUnsavedText). Otherwise the person already chose what becomes
 *  of each note's unsaved text; with auto_save it is written. A file changed
 *  since its last version gets its "session_end" version, as on a file switch. */
export async function endSession(unattended = false) {
  // The tabs and the texts first, both quick: the window may go at any moment.
  const d = doc.value;
  await Promise.all([sessionHooks.save?.(), keepAllDrafts()]);
  if (prefs.value?.auto_save) await saveAllNotes();
  if (!unattended) await draftsWritten();
  if (d) await recordSessionEnd(d.path);
}

/** True when the focused note's editor holds edits that differ from the file. */
export function hasUnsavedText(): boolean {
  const point = openSavePoint(), view = openEditorView();
  return dirty.value && !!point && !!view && !point.isAt(view.state.doc);
}

/** Asks what becomes of an open note's unsaved text before it goes (closing
 *  it, the window, or the project), naming that note, and applies the answer
 *  to that note: false when the person keeps it open. With auto_save it is
 *  saved without a question. */
export async function settleUnsavedText(r: NoteRecord): Promise<boolean> {
  if (!unsavedNow(r)) return true;
  if (prefs.value?.auto_save) return saveNote(r);
  const choice = await choiceDialog('Unsaved changes', `${r.doc.path} has changes that are not saved.`,
    ['Save', "Don't save", 'Cancel']);
  if (choice === 2 || choice < 0) return false;
  if (choice === 0) return saveNote(r);
  declineText(r);
  return true;
}

/** The focused note's record, when a note is focused. */
function focusedRecord(): NoteRecord | undefined {
  const d = doc.value;
  return d ? noteById(d.id) : undefined;
}

/** Closes the open document; false when the person kept it open. */
export async function closeDocument(): Promise<boolean> {
  const r = focusedRecord();
  if (!r) return true;
  if (!(await settleUnsavedText(r))) return false;
  await recordSessionEnd(r.doc.path);
  return true;
}

/** The open notes with unsaved text, the focused one first. */
function unsavedNotes(): NoteRecord[] {
  const focused = focusedRecord();
  const rest = allNotes().filter((r) => r !== focused);
  return (focused ? [focused, ...rest] : rest).filter((r) => !r.gone && unsavedNow(r));
}

/** The window's close button: true when it may close. Each note with
 *  unsaved text (auto-save off) is shown and asked about by its own name,
 *  Save / Don't save / Cancel, and the answer applies to that note; Cancel
 *  keeps the window and every text not yet saved. */
export async function windowMayClose(): Promise<boolean> {
  if (prefs.value?.auto_save) return true;
  const declined: number[] = [];
  for (const r of unsavedNotes()) {
    if (!unsavedNow(r)) continue;
    await showForQuestion(r);
    if (!(await settleUnsavedText(r))) { undoDeclines(declined); return false; }
    if (isDeclined(r)) declined.push(r.doc.id);
  }
  return true;
}

/** Closes every open note, each with unsaved text asked about (or saved,
 *  with auto_save) in turn; false when the person kept one open. */
export async function closeAllNotes(): Promise<boolean> {
  const declined: number[] = [];
  for (const r of unsavedNotes()) {
    if (!unsavedNow(r)) continue;
    await showForQuestion(r);
    if (!(await settleUnsavedText(r))) { undoDeclines(declined); return false; }
    if (isDeclined(r)) declined.push(r.doc.id);
  }
  for (const r of allNotes()) if (!r.gone) await recordSessionEnd(r.doc.path);
  return true;
}

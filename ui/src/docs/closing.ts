// Unsaved text as notes close: the questions of a close, a switch, the
// window's close button and a project change, each note asked by its own
// name and each answer applied to that note; what is kept as Velna ends;
// a draft of an earlier session offered back as its note opens.
import { invokeIfPresent } from '../bridge';
import { prefs, doc, dirty, choiceDialog, openSavePoint, openEditorView, dirtyFollowsFocus, type OpenDoc } from '../store';
import { when as moment } from '../dates';
import { recordSessionEnd } from '../recording';
import { allNotes, noteText, showNote, noteById, sessionHooks, type NoteRecord } from '../tabs/open_notes';
import { saveNote, unsavedNow } from './note_saving';
import { forgetDraft, keepAllDrafts, draftsWritten, declineText, undoDeclines, isDeclined, draftsBroughtBack } from './drafts';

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

/** Brings a note forward and waits for its editor, so that a question
 *  about its text shows it; false when it could not be shown. */
async function showForQuestion(r: NoteRecord): Promise<boolean> {
  if (doc.value?.id === r.doc.id && openEditorView()) return true;
  showNote(r);
  dirtyFollowsFocus();
  return (await editorOf(r.doc.id)) !== null;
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

/** A note that opens with a draft kept as Velna ended offers it back. The
 *  draft goes into the editor as an unsaved edit (one undo step takes it
 *  back out); Discard removes it; closing the question keeps it for later. */
export async function offerRecoveryDraft(d: OpenDoc) {
  const draft = await invokeIfPresent<{ text: string; saved_at: string } | null>('get_recovery_draft', { path: d.path })
    .catch(() => null);
  if (doc.value?.id !== d.id) return;
  if (draft) {
    draftsBroughtBack([d.path]);
    if (draft.text === d.saved) forgetDraft(d.path);
    else {
      const choice = await choiceDialog('Unsaved changes found',
        `${d.path} has changes from ${moment(draft.saved_at)} that were not saved when Velna ended. Restore them into the note, or discard them?`,
        ['Restore unsaved changes', 'Discard']);
      if (choice === 1) forgetDraft(d.path);
      else if (choice === 0) { await putIntoNote(d.id, draft.text); return; }
      else return;
    }
  }
  await offerTextsKeptAside(d);
}

/** Texts the person kept aside before steps replaced the note, offered one
 *  at a time: one put into the note ends the offers (the rest stay kept for
 *  later, so that none replaces another); closing the question keeps them. */
async function offerTextsKeptAside(d: OpenDoc) {
  const texts = await invokeIfPresent<{ text: string; saved_at: string }[]>('get_aside_drafts', { path: d.path }).catch(() => null);
  for (const kept of texts ?? []) {
    if (doc.value?.id !== d.id) return;
    const choice = await choiceDialog('Text kept as a draft',
      `${d.path} has a text you kept as a draft on ${moment(kept.saved_at)}, before a step replaced the note. Put it into the note as an unsaved change, or discard it?`,
      ['Put it into the note', 'Discard']);
    if (choice !== 0 && choice !== 1) return;
    if (choice === 0 && !(await putIntoNote(d.id, kept.text))) return;
    await invokeIfPresent('discard_aside_draft', { path: d.path, savedAt: kept.saved_at, text: kept.text }).catch(() => {});
    if (choice === 0) return;
  }
}

/** Puts a kept text into a note's editor as one unsaved edit (one undo step
 *  takes it back out); false when the editor did not come. */
async function putIntoNote(docId: number, text: string): Promise<boolean> {
  const view = await editorOf(docId);
  if (!view) return false;
  view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text }, userEvent: 'input.restore' });
  view.focus();
  return true;
}

/** The editor of an opening once it is mounted; null when another opening
 *  took its place or none came within a few seconds. */
async function editorOf(docId: number) {
  for (let i = 0; i < 100 && doc.value?.id === docId; i++) {
    const view = openEditorView();
    if (view) return view;
    await new Promise((r) => setTimeout(r, 50));
  }
  return null;
}


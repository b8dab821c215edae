// Texts of an earlier moment offered back into their notes: the draft kept
// as Velna ended, offered as its note opens, and the texts the person kept
// aside before a step replaced a note, offered as the note opens and for
// every tab a session brings back (at a start, or as the page starts again).
// One offer per note at a time, each question asked with its note shown.
import { invokeIfPresent } from '../bridge';
import { doc, rootPath, choiceDialog, modalShown, openEditorView, liveEditorOf, dirtyFollowsFocus, type OpenDoc } from '../store';
import { when as moment } from '../dates';
import { noteById, showNote, type NoteRecord } from '../tabs/open_notes';
import { forgetDraft, draftsBroughtBack } from './drafts';

type Kept = { text: string; saved_at: string };

/** Notes whose texts are being offered now: a second offer for one of them
 *  (a restore and an opening at once) waits for none and asks nothing. */
const offering = new Set<string>();

/** A note that opens with a draft kept as Velna ended offers it back. The
 *  draft goes into the editor as an unsaved edit (one undo step takes it
 *  back out); Discard removes it; closing the question keeps it for later.
 *  Without a draft put into it, the texts kept aside for it are offered. */
export async function offerRecoveryDraft(d: OpenDoc) {
  if (offering.has(d.path)) return;
  offering.add(d.path);
  try {
    const draft = await invokeIfPresent<Kept | null>('get_recovery_draft', { path: d.path }).catch(() => null);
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
    const texts = await textsKeptAside(d.path);
    const r = noteById(d.id);
    if (r && doc.value?.id === d.id) await offerTextsKeptAside(r, texts);
  } finally {
    offering.delete(d.path);
  }
}

/** The tabs of a session were brought back: each note with texts kept
 *  aside is shown in turn and offers them, as an opening does; one whose
 *  unsaved text came back into its tab keeps them for later (a put text
 *  would replace the one brought back). The tab that was in front comes
 *  forward again after, unless the last note asked took a text (the person
 *  sees it there) or the person went elsewhere meanwhile. */
export async function offerTextsKeptAsideOfRestored(records: NoteRecord[], broughtBack: string[]) {
  const root = rootPath.value;
  const asking = records.filter((r) => !broughtBack.includes(r.doc.path) && !offering.has(r.doc.path));
  if (!asking.length) return;
  for (const r of asking) offering.add(r.doc.path);
  try {
    const lists = await Promise.all(asking.map((r) => textsKeptAside(r.doc.path)));
    const inFront = doc.value ? noteById(doc.value.id) : undefined;
    let shown: NoteRecord | undefined, put = false;
    for (const [i, r] of asking.entries()) {
      if (!lists[i].length) continue;
      if (rootPath.value !== root) return;
      shown = r;
      put = await offerTextsKeptAside(r, lists[i]);
    }
    if (shown && !put && inFront && inFront !== shown && doc.value?.id === shown.doc.id && noteById(inFront.doc.id) === inFront) {
      showNote(inFront);
      dirtyFollowsFocus();
    }
  } finally {
    for (const r of asking) offering.delete(r.doc.path);
  }
}

/** The texts the person kept aside for a note, oldest first. */
async function textsKeptAside(path: string): Promise<Kept[]> {
  const texts = await invokeIfPresent<Kept[]>('get_aside_drafts', { path }).catch(() => null);
  return Array.isArray(texts) ? texts : [];
}

/** Texts the person kept aside before steps replaced the note, offered one
 *  at a time while the note is open, each with the note shown: one put into
 *  the note ends the offers (the rest stay kept for later, so that none
 *  replaces another); closing the question keeps them. True when one was
 *  put into the note. */
async function offerTextsKeptAside(r: NoteRecord, texts: Kept[]): Promise<boolean> {
  for (const kept of texts) {
    // Nobody asked for these questions: they wait for a dialog already open
    // (what's new, another note's draft) rather than take its place.
    while (modalShown()) await new Promise((done) => setTimeout(done, 200));
    if (noteById(r.doc.id) !== r || r.gone || !(await showForQuestion(r))) return false;
    const { id: docId, path } = r.doc;
    const choice = await choiceDialog('Text kept as a draft',
      `${path} has a text you kept as a draft on ${moment(kept.saved_at)}, before a step replaced the note. Put it into the note as an unsaved change, or discard it?`,
      ['Put it into the note', 'Discard']);
    if (choice !== 0 && choice !== 1) return false;
    if (choice === 0 && !(await putIntoNote(docId, kept.text))) return false;
    await invokeIfPresent('discard_aside_draft', { path, savedAt: kept.saved_at, text: kept.text }).catch(() => {});
    if (choice === 0) return true;
  }
  return false;
}

/** Brings a note forward and waits for its editor, so that a question
 *  about its text shows it; false when it could not be shown. */
export async function showForQuestion(r: NoteRecord): Promise<boolean> {
  if (doc.value?.id === r.doc.id && openEditorView()) return true;
  showNote(r);
  dirtyFollowsFocus();
  return (await editorOf(r.doc.id)) !== null;
}

/** Puts a kept text into a note's editor as one unsaved edit (one undo step
 *  takes it back out); false when the editor did not come. The note's
 *  editor may be on the other side of a split from where the focus went
 *  back to as the question closed: it takes the text there, and the focus. */
async function putIntoNote(docId: number, text: string): Promise<boolean> {
  let view = liveEditorOf(docId)?.view ?? null;
  if (!view) {
    const r = noteById(docId);
    if (!r || r.gone || !(await showForQuestion(r))) return false;
    view = openEditorView();
  }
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

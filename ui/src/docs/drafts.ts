// Recovery drafts: each open note's unsaved text kept in the project's data
// folder a moment after each change, whatever the auto-save setting, so that
// a kill, a crash or a power cut loses at most that moment. A save or a
// "Don't save" removes the note's draft, so that it is never offered over
// newer text. The keeper works from the records of open notes, never from
// the focused editor alone.
import { invokeIfPresent } from '../bridge';
import { noteById, noteText, allNotes, type NoteRecord } from '../tabs/open_notes';

/** A draft is written once the text has gone this long without a change... */
const pauseMs = 250;
/** ...or this long after the first change not yet kept, while typing goes on:
 *  a long note's draft (megabytes copied, sent and flushed) is written less
 *  often during a run of keys, so that the keys never queue behind it. */
const longestWaitMs = 900;
const longestWaitLongMs = 5000;
const longNote = 200_000;

/** Notes that may have a recovery draft on disk: written in this session, or
 *  offered at an open. Marked as the write is asked for, so that a save
 *  answered before the write's own answer still removes it (the back end
 *  runs the page's commands in the order asked). */
const kept = new Set<string>();
/** Notes whose text the person declined to keep ("Don't save"): no draft
 *  is written for them until they change again. */
const declined = new Set<number>();

export function mayHaveDraft(path: string): boolean { return kept.has(path); }

/** Removes the note's draft, when it may have one. */
export function forgetDraft(path: string) {
  if (!kept.delete(path)) return;
  invokeIfPresent('discard_recovery_draft', { path }).catch(() => { /* offered again; a text equal to the file's is dropped then */ });
}

/** Writes `text` as the note's draft now; true once it is on disk. */
export async function writeDraft(path: string, text: string): Promise<boolean> {
  kept.add(path);
  try {
    return (await invokeIfPresent('keep_recovery_draft', { path, text })) !== undefined;
  } catch {
    return false;
  }
}

/** Keeps the unsaved text of a note aside before a step replaces it (an
 *  accept, a restore): added to the texts kept aside for that note, beside
 *  its draft, so that neither a second step nor typing in the note
 *  afterwards replaces it. Offered back when the note opens next. */
export async function keepAside(r: NoteRecord): Promise<boolean> {
  const t = noteText(r);
  if (!t?.unsaved) return true;
  try {
    return (await invokeIfPresent('keep_aside_draft', { path: r.doc.path, text: t.text() })) !== undefined;
  } catch {
    return false;
  }
}

/** Keeps the unsaved text of an open note as its draft now (a logout, a
 *  kill, a step about to replace it); true when it is kept, false when
 *  there is nothing unsaved or it could not be written. */
export async function keepDraftOf(r: NoteRecord): Promise<boolean> {
  const t = noteText(r);
  if (!t?.unsaved || declined.has(r.doc.id)) return false;
  return writeDraft(r.doc.path, t.text());
}

/** Keeps the drafts of every open note with unsaved text, all in one go. */
export async function keepAllDrafts() {
  await Promise.all(allNotes().filter((r) => !r.gone).map((r) => keepDraftOf(r).catch(() => false)));
}

/** The person answered "Don't save" for this note: its draft goes, and no
 *  new one is written unless it is typed in again. */
export function declineText(r: NoteRecord) {
  declined.add(r.doc.id);
  cancelPending(r.doc.id);
  forgetDraft(r.doc.path);
}
/** A close was cancelled after some "Don't save" answers: those notes stay
 *  open with their text, which is kept again as before. */
export function undoDeclines(ids: number[]) {
  for (const id of ids) {
    declined.delete(id);
    if (noteById(id)) noteEdited(id);
  }
}

/** Notes of an earlier session whose drafts were brought back into their tabs. */
export function draftsBroughtBack(paths: string[]) { for (const p of paths) kept.add(p); }

/** A project closes: what this one knew of drafts belongs to it. */
export function forgetDraftBookkeeping() {
  kept.clear();
  declined.clear();
  for (const p of pending.values()) clearTimeout(p.timer);
  pending.clear();
}

type Pending = { timer: number; first: number };
const pending = new Map<number, Pending>();
const writing = new Map<string, Promise<void>>();
const again = new Set<string>();

function cancelPending(docId: number) {
  const p = pending.get(docId);
  if (p) { clearTimeout(p.timer); pending.delete(docId); }
}

/** Told by every editor at each change of its text: the note's draft is
 *  brought up to date once typing pauses (or has gone on a while). Only a
 *  timer is set here: a key never waits for a draft. */
export function noteEdited(docId: number, length = 0) {
  declined.delete(docId);
  const now = Date.now();
  const p = pending.get(docId);
  const first = p?.first ?? now;
  if (p) clearTimeout(p.timer);
  const longest = length > longNote ? longestWaitLongMs : longestWaitMs;
  const wait = Math.max(0, Math.min(pauseMs, first + longest - now));
  pending.set(docId, { first, timer: window.setTimeout(() => { pending.delete(docId); bringUpToDate(docId); }, wait) });
}

/** Writes the note's draft, or removes it when its text is the file's again.
 *  One write per note at a time; changes meanwhile are written after it. */
function bringUpToDate(docId: number) {
  const r = noteById(docId);
  if (!r || r.gone || declined.has(docId)) return;
  const path = r.doc.path;
  if (writing.has(path)) { again.add(path); return; }
  const run = (async () => {
    const t = noteText(r);
    if (!t) return;
    if (!t.unsaved) { forgetDraft(path); return; }
    await writeDraft(path, t.text());
  })().finally(() => {
    writing.delete(path);
    if (again.delete(path)) bringUpToDate(docId);
  });
  writing.set(path, run);
}

/** Waits until the drafts being written now are on disk. */
export async function draftsWritten() {
  while (writing.size) await Promise.all([...writing.values()]);
}

export function isDeclined(r: NoteRecord): boolean { return declined.has(r.doc.id); }

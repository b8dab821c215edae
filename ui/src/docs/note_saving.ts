// Saving an open note, whichever tab or side holds it: its text is read from
// its record (the editor on the page, the editor state kept while its tab is
// behind, or a draft brought back and not shown yet), never from the
// focused editor. One save at a time, across every note.
import { ChangeSet, Text } from '@codemirror/state';
import { invoke, invokeIfPresent, errorText } from '../bridge';
import { doc, editSeq, cleanSeq, notify, choiceDialog, graphRevision, liveEditorOf, type OpenDoc } from '../store';
import { textHash } from '../text_hash';
import { noteSaved, keepOutsideText } from '../history/recording';
import { tabsRevision, type NoteRecord } from '../tabs/open_notes';
import { SavePoint, type SaveDraft } from './save_point';
import { forgetDraft, writeDraft } from './drafts';

let saving: Promise<boolean> | null = null;

/** Saves one open note; false when it could not be saved. `unattended`
 *  (the save after a pause in typing, the one as the window closes): nobody
 *  is there to answer a question. */
export async function saveNote(r: NoteRecord, unattended = false): Promise<boolean> {
  while (saving) await saving;
  saving = writeNote(r, unattended);
  try { return await saving; } finally { saving = null; }
}

/** Whether a save is being written now. */
export function saveRunning(): boolean {
  return saving !== null;
}

/** Runs a command that moves or rewrites project files with no save
 *  running meanwhile: a save still writing the old name after a move would
 *  leave a stale copy there. `work` must not save itself. */
export async function withoutSaves<T>(work: () => Promise<T>): Promise<T> {
  while (saving) await saving;
  const run = work();
  saving = run.then(() => true, () => true);
  try { return await run; } finally { saving = null; }
}

export function editable(d: OpenDoc): boolean {
  return d.kind === 'markdown' || d.kind === 'text';
}

/** Where a note's text is held now: its text and the point that tells it
 *  from the file's; null for a note never shown and without a draft. */
function holderOf(r: NoteRecord): { text: Text; point: SavePoint; fromDraft?: string } | null {
  const live = liveEditorOf(r.doc.id);
  if (live) return { text: live.view.state.doc, point: live.savePoint };
  if (r.parked) return { text: r.parked.state.doc, point: r.parked.point };
  if (r.draft === undefined) return null;
  // A draft of an earlier session not shown yet: one change over the file's text.
  const base = Text.of(r.doc.saved.split(/\r\n?|\n/));
  const text = Text.of(r.draft.split('\n'));
  const point = new SavePoint(base, r.doc.saved);
  point.changed(ChangeSet.of({ from: 0, to: base.length, insert: text }, base.length));
  return { text, point, fromDraft: r.draft };
}

/** The text of a project file as it is on disk; null when it is not there.
 *  Throws the read error when it is there but is not UTF-8 text. */
export async function textOnDisk(path: string): Promise<string | null> {
  try {
    return await invoke<string>('read_file', { path });
  } catch (e) {
    if (/\(os error 2\)/.test(errorText(e))) return null;
    throw e;
  }
}

/** True when the file on disk is still the text last read or saved, told
 *  by its hash: a long note's text never travels back for the look. Anything
 *  else (another text, no hash, an error) is false, and the whole text is
 *  read to decide. */
export async function unchangedOnDisk(path: string, known: Promise<string | null>): Promise<boolean> {
  try {
    const [mine, onDisk] = await Promise.all([known, invokeIfPresent<string>('get_file_text_hash', { path })]);
    return mine !== null && onDisk === mine;
  } catch {
    return false;
  }
}

/** The refusal of a save whose note is no longer at its name: a save never
 *  brings the name back. */
function movedOrDeleted(e: unknown): boolean {
  return /was moved or deleted$/.test(errorText(e));
}

/** Another program (a sync tool, another editor, the assistant writing the
 *  file itself) may have changed the file since it was read or saved. Its
 *  text is kept as an "external_change" version before the note's replaces
 *  it; when it cannot be kept, the person decides, and without anyone to
 *  ask the file is left as it is. False: not to be saved now; otherwise the
 *  hash of the text the save may replace (null when it cannot be made), so
 *  that a text arriving after this look is never written over. Throws
 *  "... was moved or deleted" when the note is gone. */
async function keepOutsideChange(path: string, point: SavePoint, unattended: boolean): Promise<string | null | false> {
  if (await unchangedOnDisk(path, point.savedHash())) return point.savedHash();
  let reason: string | null;
  let onDisk: string | null = null;
  try {
    onDisk = await textOnDisk(path);
    if (onDisk === null) throw `${path} was moved or deleted`;
    if (onDisk === point.text()) return textHash(onDisk);
    reason = await keepOutsideText(path);
  } catch (e) {
    if (movedOrDeleted(e)) throw e;
    reason = errorText(e);
  }
  if (!reason) {
    notify('info', `${path} had been changed outside Velna. That text is kept in its history; your text replaces it.`,
      12000, 'outside:' + path);
    return onDisk === null ? null : textHash(onDisk);
  }
  const cannot = `${path} was changed outside Velna, and that text cannot be kept in its history (${reason}).`;
  if (unattended) {
    notify('warning', `${cannot} Your edits are not saved yet: save them yourself (Ctrl+S) to choose.`, 0, 'outside:' + path);
    return false;
  }
  const choice = await choiceDialog('Changed outside Velna', `${cannot} Replace it with your text?`, ['Replace it', 'Cancel']);
  return choice === 0 && onDisk !== null ? textHash(onDisk) : choice === 0 ? null : false;
}

/** Writes what a save holds: its edits alone while the file still holds the
 *  text they were made in (the back end checks by the hash), else the whole
 *  text, once another program's text in the file is kept, and only over the
 *  text that was looked at. The hash of the text written (null: the page
 *  makes it), or undefined when it was not to be written now; throws the
 *  whole write's error, and "... was moved or deleted" when the note is gone. */
async function writeSave(path: string, point: SavePoint, draft: SaveDraft, unattended: boolean): Promise<string | null | undefined> {
  const baseHash = await draft.baseHash;
  if (draft.edits && baseHash) {
    // Refused (the file changed, or a back end without it): the whole text goes.
    const hash = await invokeIfPresent<string>('write_file_edits', { path, baseHash, edits: draft.edits })
      .catch((e) => { if (movedOrDeleted(e)) throw e; return undefined; });
    if (hash !== undefined) return hash;
  }
  const base = await keepOutsideChange(path, point, unattended);
  if (base === false) return undefined;
  await invoke('write_file', base ? { path, content: draft.text(), baseHash: base } : { path, content: draft.text() });
  return null;
}

/** The focused note's `dirty` follows its editor once a save of it ended. */
function focusedFollows(r: NoteRecord) {
  if (doc.value?.id !== r.doc.id) { tabsRevision.value++; return; }
  const live = liveEditorOf(r.doc.id);
  if (!live || live.savePoint.isAt(live.view.state.doc)) cleanSeq.value = editSeq.value;
}

async function writeNote(r: NoteRecord, unattended: boolean): Promise<boolean> {
  const d = r.doc;
  if (r.gone || !editable(d)) return true;
  const held = holderOf(r);
  if (!held || held.point.isAt(held.text)) { focusedFollows(r); return true; }
  const path = d.path;
  const draft = held.point.begin(held.text);
  let hash: string | null | undefined;
  try {
    hash = await writeSave(path, held.point, draft, unattended);
  } catch (e) {
    draft.notWritten();
    if (movedOrDeleted(e)) {
      // Nothing is written at the old name: the text stays in its tab and
      // is kept as the note's draft.
      const kept = await writeDraft(path, draft.text());
      notify('error', `${path} could not be saved: ${errorText(e)}. ${kept ? 'Your text is kept as a draft of it.'
        : 'Your text is still in the editor.'}`, 0, 'save:' + path);
      return false;
    }
    notify('error', `${path} could not be saved: ${errorText(e)}`, 0, 'save:' + path);
    return false;
  }
  if (hash === undefined) { draft.notWritten(); return false; }
  draft.written(hash);
  // A draft saved before its tab was ever shown: the record now holds the
  // file's text, which its editor starts from.
  if (held.fromDraft !== undefined && r.draft === held.fromDraft && !liveEditorOf(d.id) && !r.parked) {
    r.doc = { ...r.doc, saved: held.fromDraft };
    r.draft = undefined;
  }
  focusedFollows(r);
  forgetDraft(r.doc.path);
  await noteSaved(r.doc.path);
  graphRevision.value++;
  return true;
}

/** Whether an open note's text differs from its file's now. */
export function unsavedNow(r: NoteRecord): boolean {
  if (r.gone || !editable(r.doc)) return false;
  const held = holderOf(r);
  return !!held && !held.point.isAt(held.text);
}

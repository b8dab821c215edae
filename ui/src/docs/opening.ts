// Opening a note (in its tab, or a new one), going back and forward, and
// reading the focused note again after something else changed it.
import { invoke, errorText } from '../bridge';
import {
  prefs, doc, notify, selectedPath, docRevision, editSeq, cleanSeq, currentLine, reviewing, mainDiff,
  userSelectionMark, type OpenDoc,
} from '../store';
import { followOutsideChanges } from './replacing';
import { saveDocument, hasUnsavedText, closeDocument } from './closing';
import { offerRecoveryDraft } from './offered_texts';
import { rememberPlace, takeBack, takeForward, noteOpened, renamePlaces } from '../nav';
import { noteAt, putNote, placeTab, showNote, focusedPane, takeNewTabRequest, moveNotes, markGone } from '../tabs/open_notes';
import { kindOf, movedPath } from '../files/tree';

/** The open document was moved (a rename, an accepted proposal): the editor
 *  follows it, so that its next save goes where the file now is. */
export function followMovedDocument(oldPath: string, newPath: string) {
  renamePlaces(oldPath, newPath);
  moveNotes(oldPath, newPath);
  const d = doc.value;
  if (d && movedPath(d.path, oldPath, newPath) !== d.path) doc.value = { ...d, path: movedPath(d.path, oldPath, newPath) };
}

let docSeq = 0;
/** A new opening's id. */
export function newDocId(): number { return ++docSeq; }

/** Opens a document, at a 1-based line when given. Every opening is a place
 *  that Back returns to, unless it came from Back or Forward itself. */
// Counts the opens asked for: an open whose file arrives after a later open
// was asked for is dropped, so the last one asked for is the one shown.
let openRequests = 0;
/** How many opens were asked for so far: work that would open a note of
 *  its own (a project's welcome note) does so only while none was asked since. */
export function openRequestCount(): number { return openRequests; }

// Opens in new tabs run one after another, each to its end: a quick run of
// Ctrl+clicks opens every note, in the order clicked.
let newTabOpens: Promise<void> = Promise.resolve();

export function openDocument(path: string, line?: number, fromHistory = false): Promise<void> {
  // Ctrl+click or a middle click: the note opens in a tab of its own.
  if (!takeNewTabRequest()) return openIn(path, line, fromHistory, false);
  const run = newTabOpens.then(() => openIn(path, line, fromHistory, true));
  newTabOpens = run.catch(() => {});
  return run;
}

async function openIn(path: string, line: number | undefined, fromHistory: boolean, inNewTab: boolean) {
  const request = ++openRequests;
  const mark = userSelectionMark();
  const current = doc.value;
  const here = current ? { path: current.path, line: currentLine() } : null;
  if (current && current.path === path) {
    if (line) {
      if (!fromHistory && here) rememberPlace(here);
      doc.value = { ...current, jumpLine: line, jumpSeq: (current.jumpSeq ?? 0) + 1 };
    }
    selectedPath.value = path;
    reviewing.value = null;
    mainDiff.value = null;
    return;
  }
  // A note open in a tab already comes forward as it was left.
  const open = noteAt(path);
  if (open && !open.gone) {
    if (!fromHistory && here) rememberPlace(here);
    noteOpened(path);
    if (userSelectionMark() === mark) selectedPath.value = path;
    reviewing.value = null;
    mainDiff.value = null;
    showNote(open, line);
    return;
  }
  // In the current tab the note shown before goes, asked about as ever;
  // in a new tab it stays open behind.
  const replacing = !inNewTab && current;
  if (replacing && !(await closeDocument())) return;
  // With auto-save, a note left open behind is written as it goes behind
  // (if that fails, its text stays unsaved in its tab, said in a notice).
  if (!replacing && prefs.value?.auto_save && hasUnsavedText()) await saveDocument(true);
  // A later open asked for meanwhile wins, but never over one asked for a tab of its own.
  if (request !== openRequests && !inNewTab) return;
  const kind = kindOf(path);
  let text = '';
  if (kind === 'markdown' || kind === 'text') {
    try {
      text = await invoke<string>('read_file', { path });
    } catch (e) {
      notify('error', `${path} could not be opened: ${errorText(e)}`);
      return;
    }
  }
  if (request !== openRequests && !inNewTab) return;
  if (!fromHistory && here) rememberPlace(here);
  noteOpened(path);
  if (userSelectionMark() === mark) selectedPath.value = path;
  reviewing.value = null;
  mainDiff.value = null;
  cleanSeq.value = editSeq.value;
  const opened: OpenDoc = { id: ++docSeq, path, kind, saved: text, jumpLine: line, jumpSeq: 1 };
  if (open) placeTab(focusedPane.value, open.doc.path, false); // a deleted note's tab takes the note back
  putNote({ doc: opened });
  placeTab(focusedPane.value, path, !replacing);
  doc.value = opened;
  if (kind === 'markdown' || kind === 'text') offerRecoveryDraft(doc.value);
}

/** Back (Alt+Left): the place before the last link, search hit or file opened. */
export async function goBack() {
  const d = doc.value;
  const to = takeBack(d ? { path: d.path, line: currentLine() } : null);
  if (to) await openDocument(to.path, to.line, true);
}

/** Forward (Alt+Right): undoes a Back. */
export async function goForward() {
  const d = doc.value;
  const to = takeForward(d ? { path: d.path, line: currentLine() } : null);
  if (to) await openDocument(to.path, to.line, true);
}

/** Back in the window, or a tab came forward: every open note without
 *  unsaved text that another program changed shows as it is now; one with
 *  unsaved text stays as it is, and its save keeps the other text first. */
export function followOutsideChange(): Promise<void> {
  return followOutsideChanges();
}

/** Reads the open document again after something else changed it. */
export async function reloadDocument() {
  const d = doc.value;
  if (!d || (d.kind !== 'markdown' && d.kind !== 'text')) { docRevision.value++; return; }
  try {
    const text = await invoke<string>('read_file', { path: d.path });
    if (doc.value?.id !== d.id) return;
    doc.value = { ...doc.value, saved: text };
    docRevision.value++;
  } catch {
    // The file is gone: its tab stays and says so.
    markGone(d.path);
    if (doc.value?.id === d.id) doc.value = null;
  }
}

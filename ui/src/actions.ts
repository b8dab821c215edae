// What the page does: opening projects, reading and saving documents, file
// operations and preferences. Every failure becomes a notice in words.
import { invoke, invokeIfPresent, probe, errorText } from './bridge';
import {
  prefs, rootPath, tree, doc, dirty, notify, selectedPath, panelAvailable, graphRevision, projectSettled,
  proposalsRevision, historyRevision, confirmDialog, choiceDialog, docRevision, editSeq, cleanSeq,
  currentLine, reviewing, mainDiff, graphReady, userSelectionMark, openSavePoint, openEditorView, savedText, type OpenDoc,
} from './store';
import { textHash } from './text_hash';
import { when as moment } from './dates';
import type { SaveDraft } from './docs/save_point';
import { noteSaved, recordSessionEnd, recordExternalChanges, keepOutsideText, awaitOpenLook } from './recording';
import { rememberPlace, takeBack, takeForward, noteOpened, renamePlaces, clearPlaces } from './nav';
import type { Preferences, TreeNode, LinkReplacement } from './types';
import {
  noteAt, putNote, placeTab, showNote, focusedPane, takeNewTabRequest, moveNotes, markGone, allNotes, noteText,
  forgetAllNotes, sessionHooks, type NoteRecord,
} from './tabs/open_notes';

/** True for the back end's answer that the sentence-embedding model is not installed. */
export function isModelMissing(e: unknown): boolean {
  return /^Model not available/.test(errorText(e)) || /all-MiniLM-L6-v2/.test(errorText(e));
}

// ---- preferences

export async function savePrefs(update: Partial<Preferences>) {
  if (prefs.value) prefs.value = { ...prefs.value, ...update };
  try {
    await invoke('save_preferences', { preferences: update });
  } catch (e) {
    notify('error', 'Your settings could not be saved: ' + errorText(e));
  }
}

// ---- projects

function baseName(path: string): string {
  const parts = path.replace(/\/+$/, '').split('/');
  return parts[parts.length - 1] || path;
}

async function startBackgroundWork() {
  // Each is a later feature of the back end until it answers. The stored
  // link graph is read as the project opens; only files changed since it was
  // written are read again. Renames wait for the graph, whose links they
  // offer to update.
  graphReady.value = false;
  invokeIfPresent('start_graph_rebuild', { whenStale: true }).then((r) => { if (r === undefined) graphReady.value = true; }, (e) => {
    graphReady.value = true;
    notify('warning', 'The links between documents could not be read: ' + errorText(e));
  });
  // Without the model files there is nothing to index; the search panel says so calmly.
  invokeIfPresent('rebuild_semantic_index').catch((e) => {
    if (!isModelMissing(e)) notify('warning', 'Indexing for search by meaning did not start: ' + errorText(e));
  });
  invokeIfPresent('scan_and_cache_documents_with_status').catch(() => { /* per-file errors arrive as events */ });
}

async function storageWarnings(path: string) {
  try {
    const info = await invoke('check_project_storage', { path });
    const provider = info?.cloud_provider;
    if (provider && provider !== 'None') {
      notify('warning', `This folder is synced by ${provider}. Sync can change files while Velna works on them; keep a copy outside the synced folder if you can.`, 12000);
    }
    if (info?.is_network_drive) {
      notify('warning', 'This folder is on a network drive. Saving and indexing may be slow, and locks may not hold across computers.', 12000);
    }
    if (await invoke('check_icloud_eviction', { path })) {
      notify('warning', 'Some files in this folder are kept only in the cloud. Download them before editing.', 12000);
    }
    const nested = await invoke('scan_for_nested_projects', { path });
    if (nested?.found_projects?.length) {
      const names = nested.found_projects.slice(0, 3).map((p: any) => p.path).join(', ');
      notify('warning', `This folder holds other projects inside it (${names}). Their files are part of this project too.`, 12000);
    }
  } catch (e) {
    notify('warning', 'The storage of this folder could not be checked: ' + errorText(e));
  }
}

async function probePanels() {
  const [proposals, history, links, semantic] = await Promise.all([
    probe('get_pending_proposals'),
    probe('get_activity_feed', { limit: 0 }),
    probe('get_graph_updated_at'),
    probe('get_semantic_index_status'),
  ]);
  panelAvailable.value = { files: true, search: true, proposals, history, links, toc: links, semantic, local_graph: links };
}

/** Opens a project folder; `already` when the back end has it open (reload_state). */
export async function openProject(path: string, already = false): Promise<boolean> {
  if (!(await closeAllNotes())) return false;
  if (!already) {
    try {
      await invoke('set_root_path', { path });
    } catch (e) {
      notify('error', `The folder ${path} could not be opened: ${errorText(e)}`);
      return false;
    }
  }
  awaitOpenLook();
  projectSettled.value = false;
  rootPath.value = path;
  doc.value = null;
  reviewing.value = null;
  mainDiff.value = null;
  selectedPath.value = null;
  clearPlaces();
  forgetAllNotes();
  const opensBefore = openRequests;
  await Promise.all([refreshTree(), probePanels()]);
  // The notes that were open here last time come back in their tabs.
  if (sessionHooks.restore && openRequests === opensBefore) await sessionHooks.restore(path);
  startBackgroundWork();
  storageWarnings(path);
  try {
    const init = await invoke('initialize_project_if_needed');
    if (init?.welcome_file_path) {
      await refreshTree();
      // Not over a document the person opened, or began to open, meanwhile.
      if (!doc.value && rootPath.value === path && openRequests === opensBefore) {
        await openDocument(init.welcome_file_path);
      }
    }
  } catch (e) {
    notify('warning', 'The starter documents could not be written: ' + errorText(e));
  }
  await recordRecent(path);
  recordExternalChanges('open').finally(() => { if (rootPath.value === path) projectSettled.value = true; });
  graphRevision.value++; proposalsRevision.value++; historyRevision.value++;
  return true;
}

async function recordRecent(path: string) {
  const now = new Date().toISOString();
  const all = prefs.value?.recent_projects ?? [];
  const recent = all.filter((r) => r.path !== path);
  // The project's session stays with its entry.
  const session = all.find((r) => r.path === path)?.session;
  recent.unshift({ path, name: baseName(path), last_opened: now, ...(session !== undefined ? { session } : {}) });
  await savePrefs({ recent_projects: recent.slice(0, 10), last_project_path: path });
}

export async function closeProject() {
  await sessionHooks.save?.();
  if (!(await closeAllNotes())) return;
  try {
    await invoke('clear_root_path');
  } catch (e) {
    notify('error', 'The project could not be closed: ' + errorText(e));
    return;
  }
  awaitOpenLook();
  rootPath.value = null;
  tree.value = [];
  doc.value = null;
  forgetAllNotes();
}

export async function pickFolder(): Promise<string | null> {
  try {
    const picked = await invoke('plugin:dialog|open', { directory: true, title: 'Open a project folder' });
    return typeof picked === 'string' ? picked : null;
  } catch (e) {
    notify('error', 'The folder dialog could not be shown: ' + errorText(e));
    return null;
  }
}

export async function renameProjectFolder(newName: string) {
  try {
    const newRoot = await invoke<string>('rename_project_folder', { newName });
    rootPath.value = newRoot;
    await recordRecent(newRoot);
    await refreshTree();
  } catch (e) {
    notify('error', 'The project folder could not be renamed: ' + errorText(e));
  }
}

// ---- files

export async function refreshTree() {
  try {
    tree.value = await invoke<TreeNode[]>('list_files_tree');
  } catch (e) {
    notify('error', 'The files of the project could not be listed: ' + errorText(e));
  }
}

const extensionKinds: [RegExp, OpenDoc['kind']][] = [
  [/\.(md|markdown|mdown|mkd)$/i, 'markdown'],
  [/\.pdf$/i, 'pdf'],
  [/\.docx$/i, 'docx'],
  [/\.(png|jpe?g|gif|webp|svg|bmp|ico|avif)$/i, 'image'],
  [/\.(txt|text|csv|tsv|json|ya?ml|toml|xml|html?|css|js|ts|py|rs|c|h|cpp|hpp|sh|log|ini|cfg)$/i, 'text'],
];

export function kindOf(path: string): OpenDoc['kind'] {
  for (const [re, kind] of extensionKinds) if (re.test(path)) return kind;
  return 'other';
}

let saving: Promise<boolean> | null = null;

/** Saves the open document; false when it could not be saved. One save at a
 *  time. `unattended` (the save after a pause in typing, the one as the
 *  window closes): nobody is there to answer a question. */
export async function saveDocument(unattended = false): Promise<boolean> {
  while (saving) await saving;
  saving = writeOpenDocument(unattended);
  try { return await saving; } finally { saving = null; }
}

/** Whether a save is being written now. */
export function saveRunning(): boolean {
  return saving !== null;
}

/** Runs a command that moves or rewrites project files with no save of the
 *  open document running meanwhile: a save still writing the old name after
 *  a move would leave a stale copy there. `work` must not save itself. */
export async function withoutSaves<T>(work: () => Promise<T>): Promise<T> {
  while (saving) await saving;
  const run = work();
  saving = run.then(() => true, () => true);
  try { return await run; } finally { saving = null; }
}

/** The open document was moved (a rename, an accepted proposal): the editor
 *  follows it, so that its next save goes where the file now is. */
export function followMovedDocument(oldPath: string, newPath: string) {
  renamePlaces(oldPath, newPath);
  moveNotes(oldPath, newPath);
  const d = doc.value;
  if (d && movedPath(d.path, oldPath, newPath) !== d.path) doc.value = { ...d, path: movedPath(d.path, oldPath, newPath) };
}

/** The text of a project file as it is on disk; null when it is not there.
 *  Throws the read error when it is there but is not UTF-8 text. */
async function textOnDisk(path: string): Promise<string | null> {
  try {
    return await invoke<string>('read_file', { path });
  } catch (e) {
    if (/\(os error 2\)/.test(errorText(e))) return null;
    throw e;
  }
}

/** True when the file on disk is still the text the editor last read or
 *  saved, told by its hash: a long note's text never travels back for the
 *  look. Anything else (another text, no hash, an error) is false, and the
 *  whole text is read to decide. */
async function unchangedOnDisk(d: OpenDoc): Promise<boolean> {
  try {
    const mine = openSavePoint()?.savedHash() ?? textHash(d.saved);
    const [known, onDisk] = await Promise.all([mine, invokeIfPresent<string>('get_file_text_hash', { path: d.path })]);
    return known !== null && onDisk === known;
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
 *  file itself) may have changed the file since the editor read or saved
 *  it. Its text is kept as an "external_change" version before the editor's
 *  replaces it; when it cannot be kept, the person decides, and without
 *  anyone to ask the file is left as it is. False: not to be saved now;
 *  otherwise the hash of the text the save may replace (null when it cannot
 *  be made), so that a text arriving after this look is never written over.
 *  Throws "... was moved or deleted" when the note is gone. */
async function keepOutsideChange(d: OpenDoc, unattended: boolean): Promise<string | null | false> {
  if (await unchangedOnDisk(d)) return openSavePoint()?.savedHash() ?? textHash(d.saved);
  let reason: string | null;
  let onDisk: string | null = null;
  try {
    onDisk = await textOnDisk(d.path);
    if (onDisk === null) throw `${d.path} was moved or deleted`;
    if (onDisk === savedText()) return textHash(onDisk);
    reason = await keepOutsideText(d.path);
  } catch (e) {
    if (movedOrDeleted(e)) throw e;
    reason = errorText(e);
  }
  if (!reason) {
    notify('info', `${d.path} had been changed outside Velna. That text is kept in its history; your text replaces it.`,
      12000, 'outside:' + d.path);
    return onDisk === null ? null : textHash(onDisk);
  }
  const cannot = `${d.path} was changed outside Velna, and that text cannot be kept in its history (${reason}).`;
  if (unattended) {
    notify('warning', `${cannot} Your edits are not saved yet: save them yourself (Ctrl+S) to choose.`, 0, 'outside:' + d.path);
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
async function writeDraft(d: OpenDoc, draft: SaveDraft, unattended: boolean): Promise<string | null | undefined> {
  const baseHash = await draft.baseHash;
  if (draft.edits && baseHash) {
    // Refused (the file changed, or a back end without it): the whole text goes.
    const hash = await invokeIfPresent<string>('write_file_edits', { path: d.path, baseHash, edits: draft.edits })
      .catch((e) => { if (movedOrDeleted(e)) throw e; return undefined; });
    if (hash !== undefined) return hash;
  }
  const base = await keepOutsideChange(d, unattended);
  if (base === false) return undefined;
  await invoke('write_file', base ? { path: d.path, content: draft.text(), baseHash: base }
    : { path: d.path, content: draft.text() });
  return null;
}

async function writeOpenDocument(unattended: boolean): Promise<boolean> {
  const d = doc.value;
  if (!d || (d.kind !== 'markdown' && d.kind !== 'text') || !dirty.value) return true;
  // The text and the edit it belongs to are taken together: typing during
  // the write leaves the document dirty.
  const seq = editSeq.value;
  const point = openSavePoint(), view = openEditorView();
  if (!point || !view || point.isAt(view.state.doc)) { cleanSeq.value = seq; return true; }
  const draft = point.begin(view.state.doc);
  let hash: string | null | undefined;
  try {
    hash = await writeDraft(d, draft, unattended);
  } catch (e) {
    draft.notWritten();
    if (movedOrDeleted(e)) {
      // Nothing is written at the old name: the text stays in the editor
      // and is kept as the note's draft.
      const kept = await keepDraft(d);
      notify('error', `${d.path} could not be saved: ${errorText(e)}. ${kept ? 'Your text is kept as a draft of it.'
        : 'Your text is still in the editor.'}`, 0, 'save:' + d.path);
      return false;
    }
    notify('error', `${d.path} could not be saved: ${errorText(e)}`, 0, 'save:' + d.path);
    return false;
  }
  if (hash === undefined) { draft.notWritten(); return false; }
  draft.written(hash);
  if (doc.value && doc.value.id === d.id) cleanSeq.value = seq;
  forgetDraft(d.path);
  await noteSaved(d.path);
  graphRevision.value++;
  return true;
}

// ---- unsaved text kept as Velna ends

/** Notes that may have a recovery draft in the project's data folder: one
 *  kept in this session, or offered at an open. A save or a "Don't save"
 *  removes it, so that it is never offered over newer text. */
const draftsKept = new Set<string>();

function forgetDraft(path: string) {
  if (!draftsKept.delete(path)) return;
  invokeIfPresent('discard_recovery_draft', { path }).catch(() => { /* offered again; the text equal to the file's is dropped then */ });
}

/** Keeps the editor's unsaved text as the note's recovery draft, never in
 *  the note; true when it is kept. */
async function keepDraft(d: OpenDoc): Promise<boolean> {
  const view = openEditorView();
  if (!view || doc.value?.id !== d.id) return false;
  try {
    if ((await invokeIfPresent('keep_recovery_draft', { path: d.path, text: view.state.doc.toString() })) === undefined) return false;
    draftsKept.add(d.path);
    return true;
  } catch {
    return false;
  }
}

/** Notes that were deleted while open keep their last text as drafts, which
 *  their next opening (a restore, an undone delete) offers back. */
async function keepDraftsOf(records: NoteRecord[]) {
  await Promise.all(records.map(async (r) => {
    const t = noteText(r);
    if (!t?.unsaved) return;
    try { await invokeIfPresent('keep_recovery_draft', { path: r.doc.path, text: t.text() }); } catch { /* the Trash holds the file */ }
  }));
}

/** Velna ends without anyone to ask (a logout, a kill): the unsaved text is
 *  kept as a draft first, which takes one quick write, then saved as usual
 *  with auto-save on (the draft then goes). Nothing typed is lost when the
 *  save cannot finish in time, or is refused. */
export async function keepUnsavedText() {
  await keepBackgroundDrafts();
  const d = doc.value;
  if (!d || !hasUnsavedText()) return;
  await keepDraft(d);
  if (prefs.value?.auto_save) await saveDocument(true);
}

/** The notes open in other tabs than the focused one whose text is not
 *  saved keep it as their recovery drafts, all in one go. */
async function keepBackgroundDrafts() {
  const focused = doc.value?.id;
  await Promise.all(allNotes().filter((r) => r.doc.id !== focused && !r.gone).map(async (r) => {
    const t = noteText(r);
    if (!t?.unsaved) return;
    try {
      if ((await invokeIfPresent('keep_recovery_draft', { path: r.doc.path, text: t.text() })) !== undefined) draftsKept.add(r.doc.path);
    } catch { /* kept for the others; this one's text stays in its tab */ }
  }));
}

/** Notes of an earlier session whose drafts were brought back into their tabs. */
export function draftsBroughtBack(paths: string[]) { for (const p of paths) draftsKept.add(p); }

/** The window is closing. `unattended` (a logout, a kill): unsaved text is
 *  kept (keepUnsavedText). Otherwise the person already chose what becomes
 *  of unsaved edits; with auto_save they are written. A file changed since
 *  its last version gets its "session_end" version, as on a file switch. */
export async function endSession(unattended = false) {
  // The texts first, the open tabs after: the window may go at any moment.
  const d = doc.value;
  if (unattended) await keepUnsavedText();
  else {
    await keepBackgroundDrafts();
    if (d && dirty.value && prefs.value?.auto_save && !(await saveDocument(true)) && hasUnsavedText()) await keepDraft(d);
  }
  await sessionHooks.save?.();
  if (d) await recordSessionEnd(d.path);
}

/** True when the editor holds edits that differ from the file. */
export function hasUnsavedText(): boolean {
  const point = openSavePoint(), view = openEditorView();
  return dirty.value && !!point && !!view && !point.isAt(view.state.doc);
}

/** Asks what becomes of the open document's unsaved text before it goes
 *  (closing it, the window, or the project): false when the person keeps it
 *  open. With auto_save it is saved without a question. */
async function settleUnsavedText(d: OpenDoc): Promise<boolean> {
  if (!hasUnsavedText()) return true;
  if (prefs.value?.auto_save) return saveDocument();
  const choice = await choiceDialog('Unsaved changes', `${d.path} has changes that are not saved.`,
    ['Save', "Don't save", 'Cancel']);
  if (choice === 2 || choice < 0) return false;
  if (choice === 0) return saveDocument();
  forgetDraft(d.path);
  return true;
}

/** Closes the open document; false when the person kept it open. */
export async function closeDocument(): Promise<boolean> {
  const d = doc.value;
  if (!d) return true;
  if (!(await settleUnsavedText(d))) return false;
  await recordSessionEnd(d.path);
  return true;
}

/** The window's close button: true when it may close. Unsaved text with
 *  auto-save off asks Save / Don't save / Cancel; the session's end then
 *  saves with auto-save on. */
export async function windowMayClose(): Promise<boolean> {
  if (prefs.value?.auto_save) return true;
  const d = doc.value;
  if (d && hasUnsavedText() && !(await settleUnsavedText(d))) return false;
  // Then each other tab with unsaved text, shown as it is asked about.
  for (const r of allNotes()) {
    if (r.gone || r.doc.id === doc.value?.id || !noteText(r)?.unsaved) continue;
    if (!(await showForQuestion(r)) || !(await settleUnsavedText(r.doc))) return false;
  }
  return true;
}

/** Brings a note forward and waits for its editor, so that a question
 *  about its text shows it; false when it could not be shown. */
async function showForQuestion(r: NoteRecord): Promise<boolean> {
  showNote(r);
  return (await editorOf(r.doc.id)) !== null;
}

/** Closes every open note, each with unsaved text asked about (or saved,
 *  with auto_save) in turn; false when the person kept one open. */
export async function closeAllNotes(): Promise<boolean> {
  if (!(await closeDocument())) return false;
  for (const r of allNotes()) {
    if (r.gone || r.doc.id === doc.value?.id) continue;
    if (noteText(r)?.unsaved) {
      if (!(await showForQuestion(r)) || !(await closeDocument())) return false;
    } else await recordSessionEnd(r.doc.path);
  }
  return true;
}

/** A note that opens with a draft kept as Velna ended offers it back. The
 *  draft goes into the editor as an unsaved edit (one undo step takes it
 *  back out); Discard removes it; closing the question keeps it for later. */
async function offerRecoveryDraft(d: OpenDoc) {
  const draft = await invokeIfPresent<{ text: string; saved_at: string } | null>('get_recovery_draft', { path: d.path })
    .catch(() => null);
  if (!draft || doc.value?.id !== d.id) return;
  draftsKept.add(d.path);
  if (draft.text === d.saved) { forgetDraft(d.path); return; }
  const choice = await choiceDialog('Unsaved changes found',
    `${d.path} has changes from ${moment(draft.saved_at)} that were not saved when Velna ended. Restore them into the note, or discard them?`,
    ['Restore unsaved changes', 'Discard']);
  if (choice === 1) { forgetDraft(d.path); return; }
  if (choice !== 0) return;
  const view = await editorOf(d.id);
  if (!view) return;
  view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: draft.text }, userEvent: 'input.restore' });
  view.focus();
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

let docSeq = 0;
/** A new opening's id. */
export function newDocId(): number { return ++docSeq; }

/** Opens a document, at a 1-based line when given. Every opening is a place
 *  that Back returns to, unless it came from Back or Forward itself. */
// Counts the opens asked for: an open whose file arrives after a later open
// was asked for is dropped, so the last one asked for is the one shown.
let openRequests = 0;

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

/** Back in the window: an open document without unsaved edits that another
 *  program changed shows as it is now. One with unsaved edits stays as it
 *  is: its save keeps the other text first. */
export async function followOutsideChange() {
  const d = doc.value;
  if (!d || (d.kind !== 'markdown' && d.kind !== 'text') || hasUnsavedText() || saving) return;
  // Told by the hash first: a long note's text is read only when it changed.
  if (await unchangedOnDisk(d)) return;
  let onDisk: string | null;
  try { onDisk = await textOnDisk(d.path); } catch { return; }
  // Typing or a save meanwhile wins over what was read.
  if (onDisk === null || doc.value?.id !== d.id || hasUnsavedText() || saving || onDisk === savedText()) return;
  doc.value = { ...doc.value, saved: onDisk };
  docRevision.value++;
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

function joinPath(folder: string, name: string) {
  return folder ? folder + '/' + name : name;
}

export function parentOf(path: string) {
  const i = path.lastIndexOf('/');
  return i < 0 ? '' : path.slice(0, i);
}

/** Makes the new file of that name in the folder, empty, by a write that
 *  never replaces anything (two creators of one name, or an import that
 *  took it first: the second is told). Null once it is made, else why not,
 *  for the dialog to show. */
export async function newFileProblem(folder: string, name: string): Promise<string | null> {
  const path = joinPath(folder, withExtension(name.trim()));
  try {
    await invoke('create_new_file', { path, content: '' });
    return null;
  } catch (e) {
    const why = errorText(e);
    return /is already there$/.test(why) ? `${why}: choose another name.` : `${path} could not be created: ${why}`;
  }
}

function withExtension(name: string): string {
  return /\.[^/]+$/.test(name) ? name : name + '.md';
}

/** Shows a file newFileProblem just made. */
export async function openCreatedFile(folder: string, name: string) {
  // The new note opens at once; the list of the project's files (every file
  // of a large project, read again) follows beside it.
  const listed = refreshTree();
  await openDocument(joinPath(folder, withExtension(name.trim())));
  await listed;
}

export async function createFolder(folder: string, name: string) {
  const path = joinPath(folder, name);
  const mark = userSelectionMark();
  try {
    await invoke('create_folder', { path });
    await refreshTree();
    if (userSelectionMark() === mark) selectedPath.value = path;
  } catch (e) {
    notify('error', `The folder ${path} could not be created: ${errorText(e)}`);
  }
}

/** The path of `p` once `oldPath` is renamed to `newPath` (itself, or a file inside a renamed folder). */
export function movedPath(p: string, oldPath: string, newPath: string): string {
  return p === oldPath || p.startsWith(oldPath + '/') ? newPath + p.slice(oldPath.length) : p;
}

/** Waits, with a time limit, until the link graph holds the project: a
 *  rebuild has finished, or an index kept from an earlier session is loaded. */
async function graphBuilt(limitMs = 60_000) {
  const until = Date.now() + limitMs;
  while (!graphReady.value && Date.now() < until) {
    if (await invokeIfPresent<string>('get_graph_updated_at').catch(() => '')) return;
    await new Promise((r) => setTimeout(r, 200));
  }
}

export async function renameItem(oldPath: string, newPath: string) {
  if (!newPath || newPath === oldPath) return;
  const mark = userSelectionMark();
  const d = doc.value;
  const moving = d && movedPath(d.path, oldPath, newPath) !== d.path;
  if (moving && dirty.value && !(await saveDocument())) return;
  // The graph knows the links to the old name only until the rename reaches
  // it, so the links are looked up first and offered once the rename is done.
  let links: LinkReplacement[] = [];
  if (prefs.value?.link_auto_update === 'auto_scan') {
    await graphBuilt();
    try {
      links = (await invokeIfPresent<LinkReplacement[]>('scan_rename_link_updates', { oldPath, newPath })) ?? [];
    } catch (e) {
      notify('warning', 'Links to the renamed item could not be checked: ' + errorText(e));
    }
  }
  const renamed = await withoutSaves(async () => {
    try {
      await invoke('rename_item', { oldPath, newPath });
    } catch (e) {
      notify('error', `${oldPath} could not be renamed: ${errorText(e)}`);
      return false;
    }
    followMovedDocument(oldPath, newPath);
    return true;
  });
  if (!renamed) return;
  if (userSelectionMark() === mark || selectedPath.value === oldPath) selectedPath.value = newPath;
  await refreshTree();
  // Links held by the renamed documents themselves now live under the new name.
  // A link whose text stays the same (a wiki link by name to a note in a
  // renamed folder) needs no rewrite: offering it would count it as a change
  // and rewrite its document with the same bytes.
  links = links
    .filter((r) => r.old_link_text !== r.new_link_text)
    .map((r) => ({ ...r, file_path: movedPath(r.file_path, oldPath, newPath) }));
  if (links.length) await offerLinkUpdates(links);
  graphRevision.value++; historyRevision.value++;
}

async function offerLinkUpdates(found: LinkReplacement[]) {
  const files = [...new Set(found.map((r) => r.file_path))];
  const shown = 20;
  const list = found.slice(0, shown).map((r) => `${r.file_path}:${r.line + 1}  ${r.old_link_text} → ${r.new_link_text}`).join('\n')
    + (found.length > shown ? `\n… and ${found.length - shown} more` : '');
  const ok = await confirmDialog('Update links?',
    `${found.length} link(s) in ${files.length} document(s) point to the old name. Update them to the new one?`, 'Update links', false, list);
  if (!ok) return;
  // Unsaved edits go first, so that the rewrite and the editor agree.
  if (!(await saveDocument())) return;
  try {
    const changed = await invoke<string[]>('apply_rename_link_updates', { replacements: found });
    notify('info', `Links updated in ${changed.length} document(s).`);
    if (doc.value && changed.includes(doc.value.path)) await reloadDocument();
  } catch (e) {
    // Some notes may have been updated, and the error names those that
    // were not: the editor shows the open note as it now is.
    const text = errorText(e);
    notify('error', text.startsWith('Links could not be updated in') ? text : 'The links could not be updated: ' + text);
    if (doc.value && text.includes(doc.value.path)) await reloadDocument();
  }
}

export async function deleteItem(path: string, isDir: boolean) {
  const ok = await confirmDialog(isDir ? 'Delete folder' : 'Delete file',
    `Move ${path} to the Trash?${isDir ? ' Everything inside it goes too.' : ''}`, 'Move to Trash', true);
  if (!ok) return;
  // Unsaved edits of a document that goes are written first, so that the
  // Trash holds the text the person saw.
  const open = doc.value?.path;
  if (open && (open === path || open.startsWith(path + '/')) && hasUnsavedText() && !(await saveDocument())) return;
  try {
    await invoke('delete_item', { path });
  } catch (e) {
    notify('error', `${path} could not be deleted: ${errorText(e)}`);
    return;
  }
  // Open notes that went keep their tabs, which say so, and their text as drafts.
  const d = doc.value;
  await keepDraftsOf(markGone(path));
  if (d && (d.path === path || d.path.startsWith(path + '/'))) doc.value = null;
  if (selectedPath.value === path) selectedPath.value = null;
  renamePlaces(path, null);
  await refreshTree();
  graphRevision.value++;
}

export async function importFiles(sourcePaths: string[], destFolder: string) {
  try {
    const r = await invoke('import_external_files', { sourcePaths, destFolder });
    await refreshTree();
    const parts = [`${r.copied.length} item(s) imported`];
    if (r.skipped.length) parts.push(`${r.skipped.length} skipped (${r.skipped.map((s: any) => s.reason).join('; ')})`);
    if (r.errors.length) parts.push(`${r.errors.length} failed (${r.errors.map((s: any) => s.path + ': ' + s.reason).join('; ')})`);
    notify(r.errors.length ? 'error' : 'info', parts.join(', '));
  } catch (e) {
    notify('error', 'The files could not be imported: ' + errorText(e));
  }
}

export async function openWithDefaultApp(path: string) {
  try { await invoke('open_with_default_app', { path }); } catch (e) { notify('error', `${path} could not be opened: ${errorText(e)}`); }
}

export async function revealInFileManager(path: string) {
  try { await invoke('reveal_item_in_file_manager', { path }); } catch (e) { notify('error', `${path} could not be shown: ${errorText(e)}`); }
}

export function findNode(nodes: TreeNode[], path: string): TreeNode | null {
  for (const n of nodes) {
    if (n.path === path) return n;
    if (n.children && path.startsWith(n.path + '/')) {
      const hit = findNode(n.children, path);
      if (hit) return hit;
    }
  }
  return null;
}

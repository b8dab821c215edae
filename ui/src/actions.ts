// What the page does: opening projects, reading and saving documents, file
// operations and preferences. Every failure becomes a notice in words.
import { invoke, invokeIfPresent, probe, errorText } from './bridge';
import {
  prefs, rootPath, tree, doc, notify, selectedPath, panelAvailable, graphRevision, projectSettled,
  proposalsRevision, historyRevision, confirmDialog, docRevision, editSeq, cleanSeq,
  currentLine, reviewing, mainDiff, graphReady, leaveProjectNotices, userSelectionMark, openSavePoint, savedText,
  type OpenDoc,
} from './store';
import { textHash } from './text_hash';
import { settleNotesBehind, readNotesBehindAgain, dropUnsavedText } from './docs/replacing';
import { saveRunning, withoutSaves, unsavedNow, textOnDisk, unchangedOnDisk } from './docs/note_saving';
import { isDeclined, forgetDraftBookkeeping } from './docs/drafts';
import {
  saveDocument, hasUnsavedText, closeDocument, closeAllNotes, settleUnsavedText, offerRecoveryDraft, keepDraftsOf,
} from './docs/closing';
import { recordExternalChanges, awaitOpenLook } from './recording';
import { rememberPlace, takeBack, takeForward, noteOpened, renamePlaces, clearPlaces } from './nav';
import type { Preferences, TreeNode, LinkReplacement } from './types';
import {
  noteAt, putNote, placeTab, showNote, focusedPane, takeNewTabRequest, moveNotes, markGone, allNotes,
  forgetAllNotes, sessionHooks,
} from './tabs/open_notes';

export { saveRunning, withoutSaves } from './docs/note_saving';
export { draftsBroughtBack } from './docs/drafts';
export { saveDocument, keepUnsavedText, endSession, hasUnsavedText, closeDocument, windowMayClose, closeAllNotes } from './docs/closing';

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
  if (rootPath.value !== path) leaveProjectNotices(rootPath.value);
  rootPath.value = path;
  doc.value = null;
  reviewing.value = null;
  mainDiff.value = null;
  selectedPath.value = null;
  clearPlaces();
  forgetAllNotes();
  forgetDraftBookkeeping();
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
  leaveProjectNotices(rootPath.value);
  rootPath.value = null;
  tree.value = [];
  doc.value = null;
  forgetAllNotes();
  forgetDraftBookkeeping();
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
  if (!d || (d.kind !== 'markdown' && d.kind !== 'text') || hasUnsavedText() || saveRunning()) return;
  // Told by the hash first: a long note's text is read only when it changed.
  if (await unchangedOnDisk(d.path, openSavePoint()?.savedHash() ?? textHash(d.saved))) return;
  let onDisk: string | null;
  try { onDisk = await textOnDisk(d.path); } catch { return; }
  // Typing or a save meanwhile wins over what was read.
  if (onDisk === null || doc.value?.id !== d.id || hasUnsavedText() || saveRunning() || onDisk === savedText()) return;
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
  // Each note it moves with unsaved text is asked about, as a switch asks;
  // "Don't save" leaves the note as its file holds it.
  for (const r of allNotes()) {
    if (r.gone || movedPath(r.doc.path, oldPath, newPath) === r.doc.path || !unsavedNow(r)) continue;
    if (!(await settleUnsavedText(r))) return;
    if (isDeclined(r)) dropUnsavedText(r);
  }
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
  if (!(await settleNotesBehind((p) => files.includes(p), 'the link update'))) return;
  if (!(await saveDocument())) return;
  try {
    const changed = await invoke<string[]>('apply_rename_link_updates', { replacements: found });
    notify('info', `Links updated in ${changed.length} document(s).`);
    if (doc.value && changed.includes(doc.value.path)) await reloadDocument();
    await readNotesBehindAgain((p) => changed.includes(p));
  } catch (e) {
    // Some notes may have been updated, and the error names those that
    // were not: the editor shows the open note as it now is.
    const text = errorText(e);
    notify('error', text.startsWith('Links could not be updated in') ? text : 'The links could not be updated: ' + text);
    if (doc.value && text.includes(doc.value.path)) await reloadDocument();
    await readNotesBehindAgain((p) => files.includes(p));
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

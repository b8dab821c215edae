// What the files panel does to files: create, rename or move (asking
// about unsaved text and offering link updates), delete, import, and
// hand a file to the desktop.
import { invoke, invokeIfPresent, errorText } from '../bridge';
import {
  prefs, doc, notify, selectedPath, graphRevision, historyRevision, confirmDialog, graphReady, userSelectionMark,
} from '../store';
import { settleNotesBehind, readNotesBehindAgain, dropUnsavedText } from '../docs/replacing';
import { withoutSaves, unsavedNow, saveNote } from '../docs/note_saving';
import { isDeclined } from '../docs/drafts';
import { saveDocument, settleUnsavedText, keepDraftsOf } from '../docs/closing';
import { renamePlaces } from '../nav';
import type { LinkReplacement } from '../types';
import { markGone, allNotes } from '../tabs/open_notes';
import { refreshTree, movedPath } from './tree';
import { openDocument, followMovedDocument, reloadDocument } from '../docs/opening';

function joinPath(folder: string, name: string) {
  return folder ? folder + '/' + name : name;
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
  // The new note opens first; the list of the project's files (every file
  // of a large project, read again) follows it. Asked for first, the list
  // went ahead of the note's read, which waited for it.
  await openDocument(joinPath(folder, withExtension(name.trim())));
  await refreshTree();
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
  // Unsaved edits of every open note that goes, in whichever tab or side,
  // are written first, so that the Trash holds the text the person saw.
  const goes = (p: string) => p === path || p.startsWith(path + '/');
  for (const r of allNotes()) {
    if (!r.gone && goes(r.doc.path) && unsavedNow(r) && !(await saveNote(r))) return;
  }
  try {
    await invoke('delete_item', { path });
  } catch (e) {
    notify('error', `${path} could not be deleted: ${errorText(e)}`);
    return;
  }
  // Open notes that went keep their tabs, which say so, and their text as drafts.
  const d = doc.value;
  await keepDraftsOf(markGone(path));
  if (d && goes(d.path)) doc.value = null;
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

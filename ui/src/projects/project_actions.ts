// Opening and closing a project folder: its notes asked about first, its
// last session brought back, its background work started, its storage
// checked, and its entry in the recent list.
import { invoke, invokeIfPresent, probe, errorText } from '../bridge';
import {
  prefs, rootPath, tree, doc, notify, selectedPath, panelAvailable, graphRevision, projectSettled, proposalsRevision,
  historyRevision, reviewing, mainDiff, graphReady, leaveProjectNotices, liveEditorOf,
} from '../store';
import { forgetDraftBookkeeping } from '../docs/drafts';
import { closeAllNotes } from '../docs/closing';
import { recordExternalChanges, awaitOpenLook } from '../history/recording';
import { clearPlaces } from '../nav';
import { forgetAllNotes, sessionHooks } from '../tabs/open_notes';
import { savePrefs, isModelMissing } from '../preferences';
import { refreshTree } from '../files/tree';
import { openDocument, openRequestCount } from '../docs/opening';

function baseName(path: string): string {
  const parts = path.replace(/\/+$/, '').split('/');
  return parts[parts.length - 1] || path;
}

/** Resolves once the note shown (if any) has its editor and a frame has
 *  been drawn, or after a few seconds whatever is shown: the background work
 *  of an opening project (reading the link index, scanning every document)
 *  would otherwise take the processor from the first screen. */
function firstScreenDrawn(limitMs = 3000): Promise<void> {
  return new Promise((resolve) => {
    // A hidden window draws no frames: the time limit holds then too.
    const limit = setTimeout(resolve, limitMs);
    const look = () => {
      const d = doc.value;
      if (!d || (d.kind !== 'markdown' && d.kind !== 'text') || liveEditorOf(d.id)) {
        requestAnimationFrame(() => { clearTimeout(limit); resolve(); });
      } else {
        requestAnimationFrame(look);
      }
    };
    requestAnimationFrame(look);
  });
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
  sessionHooks.opening?.();
  forgetAllNotes();
  forgetDraftBookkeeping();
  const opensBefore = openRequestCount();
  // The file list and the notes open last time come first; the panels'
  // probes (one of them reads the whole link index, seconds of work on a
  // large project) come after them, so as not to compete with them.
  await refreshTree();
  // The notes that were open here last time come back in their tabs, unless
  // the person opened one meanwhile.
  await sessionHooks.restore?.(path, openRequestCount() === opensBefore);
  // Renames wait for the link graph from here on, though its work starts
  // only once the first screen is drawn.
  graphReady.value = false;
  await firstScreenDrawn();
  const probed = probePanels();
  startBackgroundWork();
  storageWarnings(path);
  try {
    const init = await invoke('initialize_project_if_needed');
    if (init?.welcome_file_path) {
      await refreshTree();
      // Not over a document the person opened, or began to open, meanwhile.
      if (!doc.value && rootPath.value === path && openRequestCount() === opensBefore) {
        await openDocument(init.welcome_file_path);
      }
    }
  } catch (e) {
    notify('warning', 'The starter documents could not be written: ' + errorText(e));
  }
  await recordRecent(path);
  recordExternalChanges('open').finally(() => { if (rootPath.value === path) projectSettled.value = true; });
  await probed;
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

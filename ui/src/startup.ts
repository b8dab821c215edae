// Start of the page: preferences, terms, session counters, leftover locks,
// the last project, events from the back end, deep links, what's new, the
// daily update check and the connector's status.
import { invoke, invokeIfPresent, listen, errorText } from './bridge';
import {
  prefs, appVersion, rootPath, notify, graphRevision, textCacheProgress, semanticProgress, connector,
  updateNotice, textDialog, doc, dirty, editSeq, graphReady, tree, outsideRequestDialog, type Progress,
} from './store';
import { openProject } from './projects/project_actions';
import { openDocument, followOutsideChange } from './docs/opening';
import { findNode, refreshTree } from './files/tree';
import { savePrefs } from './preferences';
import { saveDocument, endSession, windowMayClose, keepUnsavedText } from './docs/closing';
import { saveRunning } from './docs/note_saving';
import { recordExternalChanges } from './history/recording';
import { noteAt } from './tabs/open_notes';
import type { Preferences } from './types';
import { watchSyncConflicts } from './sync_conflicts';
import { restCaretWhenIdle } from './caret_rest';
import { reopenAfterPageEnd } from './page_restart';

export async function loadBasics() {
  // Both asked at once: the first screen waits for the slower alone.
  const version = invoke<string>('get_app_version').catch(() => '');
  prefs.value = await invoke<Preferences>('get_preferences');
  appVersion.value = await version;
}

/** Markdown as sanitized HTML, with the renderer loaded on first use; the
 *  text itself, escaped, when the renderer cannot load. */
async function markdownHtml(text: string): Promise<string> {
  try {
    return (await import('./docs/safe_html')).renderMarkdown(text, '');
  } catch {
    const pre = document.createElement('pre');
    pre.textContent = text;
    return pre.outerHTML;
  }
}

/** The terms to accept before anything else, as HTML, or null when there is nothing to show. */
export async function pendingTerms(): Promise<{ eula: string; privacy: string } | null> {
  if (prefs.value?.terms_accepted) return null;
  const eula = await invokeIfPresent<string>('get_eula_text').catch(() => undefined);
  if (eula === undefined) return null;
  const privacy = (await invokeIfPresent<string>('get_privacy_policy_text').catch(() => '')) ?? '';
  return { eula: await markdownHtml(eula), privacy: privacy ? await markdownHtml(privacy) : '' };
}

/** A Markdown text's leading "# Title" line, and the text without it. */
export function splitTitle(text: string): [string | null, string] {
  const m = /^\uFEFF?#\s+(.+?)\s*#*\s*(?:\r?\n|$)/.exec(text);
  return m ? [m[1], text.slice(m[0].length)] : [null, text];
}

export async function acceptTerms() {
  await savePrefs({ terms_accepted: true });
}

export async function startSession() {
  const p = prefs.value!;
  const update: Partial<Preferences> = { session_count: (p.session_count ?? 0) + 1 };
  if (p.first_launch_timestamp == null) update.first_launch_timestamp = Math.floor(Date.now() / 1000);
  // Neither the counters' save nor the leftover locks hold up the project:
  // the back end runs the page's commands in the order asked, so the
  // counters are written before anything asked after them.
  savePrefs(update);

  listenToBackEnd();
  restCaretWhenIdle();
  invoke<string[]>('get_startup_stale_locks').then((stale) => {
    if (stale.length) notify('warning', `Velna did not close properly last time. These files were unlocked: ${stale.join(', ')}.`, 12000);
  }, () => { /* nothing to report */ });

  // Before the project opens: opening it may say that Velna told the sync
  // client to leave its data out, and may find conflict copies.
  watchSyncConflicts();
  await reopenLastProject();
  await reopenAfterPageEnd();
  await reopenForDrafts();
  const links = await invoke<string[] | null>('plugin:deep-link|get_current').catch(() => null);
  for (const url of links ?? []) await handleDeepLink(url);

  whatsNew();
  updateCheck();
  connectorStatus();
  setInterval(connectorStatus, 15000);
  // Back in the window: files added, removed or changed outside Velna show,
  // and their links reach the graph (only the files changed are read again).
  let lastTree = 0;
  window.addEventListener('focus', () => {
    if (!rootPath.value) return;
    if (Date.now() - lastTree > 2000) {
      lastTree = Date.now();
      refreshTree();
      invokeIfPresent('start_graph_rebuild', { whenStale: true }).catch(() => { /* the open's refresh reported it */ });
    }
    recordExternalChanges('focus').then(followOutsideChange);
  });
  // The shell asks these: at the close button, whether the window may go
  // (unsaved edits ask Save / Don't save / Cancel); before the window goes,
  // whichever way, to end the session; at a logout ahead, to keep unsaved text.
  (window as any).__velnaRequestClose = windowMayClose;
  (window as any).__velnaEndSession = endSession;
  (window as any).__velnaKeepUnsaved = keepUnsavedText;
  autoSaveAfterPause();
}

// With auto_save, edits are written once typing has paused for a second:
// the look is cheap and frequent, so the save starts close to that second
// and the text reaches the disk well within two seconds of the last key.
function autoSaveAfterPause(pauseMs = 1000, lookMs = 100) {
  let lastSeq = -1;
  let lastChange = 0;
  setInterval(() => {
    if (!doc.value) return;
    if (editSeq.value !== lastSeq) { lastSeq = editSeq.value; lastChange = Date.now(); return; }
    if (prefs.value?.auto_save && dirty.value && !saveRunning() && Date.now() - lastChange >= pauseMs) saveDocument(true);
  }, lookMs);
}

async function reopenLastProject() {
  if (!prefs.value?.auto_reopen_last_project) return;
  try {
    await invoke('reload_state');
  } catch (e) {
    notify('error', `Your last session could not be read: ${errorText(e)}`);
    return;
  }
  const root = await invoke<string | null>('get_root_path').catch(() => null);
  if (!root) return;
  // The full open (graph, desktop status, leftover temp files) as for any folder.
  if (!(await openProject(root))) {
    await invoke('clear_root_path').catch(() => {});
  }
}

/** Unsaved text kept as Velna ended (a crash, a logout) is never left
 *  hidden: when the last project holds drafts, it opens, whatever
 *  auto_reopen_last_project says, with a note that holds one (which offers
 *  it back), and a notice that stays lists them all. */
async function reopenForDrafts() {
  const last = rootPath.value ?? prefs.value?.last_project_path;
  if (!last) return;
  const drafts = await invokeIfPresent<{ path: string; saved_at: string }[]>('list_recovery_drafts', { project: last })
    .catch(() => undefined);
  if (!drafts?.length) return;
  if (rootPath.value !== last && !(await openProject(last))) return;
  // Those already back in their tabs were told of with them: said once.
  const left = drafts.filter((d) => !noteAt(d.path));
  if (!left.length) return;
  const there = left.filter((d) => findNode(tree.value, d.path));
  const n = left.length;
  notify('warning', `Unsaved changes of ${n} note${n === 1 ? '' : 's'} were kept when Velna ended: ${left.map((d) => d.path).join(', ')}. `
    + 'Each note offers its changes back as it opens.', 0, 'kept-drafts');
  // The most recent first: the one the person was likely writing in.
  const latest = [...there].sort((a, b) => (a.saved_at < b.saved_at ? 1 : -1))[0];
  if (latest && doc.value?.path !== latest.path) await openDocument(latest.path);
}

/** velna://open?path=/folder&file=notes/a.md opens that project and file.
 *  A link comes from another program, so it decides nothing by itself: a
 *  folder other than the open project opens only once the person says so
 *  (opening one writes the starter notes and Velna's data into it), and a
 *  file opens only when the project holds it. */
export async function handleDeepLink(url: string) {
  let parsed: URL;
  try { parsed = new URL(url); } catch { notify('warning', 'A link to Velna could not be read.'); return; }
  const project = parsed.searchParams.get('path') ?? parsed.searchParams.get('project');
  const file = parsed.searchParams.get('file');
  if (!project && !file) { notify('info', 'Velna was opened from a link.'); return; }
  // The system would read a path only up to a NUL: another place than the one shown.
  if (project?.includes('\0') || file?.includes('\0')) { notify('warning', 'A link to Velna named a path that cannot be used. Nothing was opened.'); return; }
  if (project && !sameFolder(project, rootPath.value)) {
    if (!project.startsWith('/')) {
      notify('warning', `A link asked to open the folder “${project}”, which is not a full path. Nothing was opened.`);
      return;
    }
    const open = await outsideRequestDialog('A link asks to open a folder',
      `Open the folder ${project} as a project?`, 'Open folder');
    if (!open || !(await openProject(project))) return;
  }
  if (!file) return;
  const rel = file.replace(/^\/+/, '');
  const node = rootPath.value ? findNode(tree.value, rel) : null;
  if (!node || node.is_directory) {
    notify('warning', rootPath.value ? `A link asked to open “${file}”, which is not a file of this project. Nothing was opened.`
      : `A link asked to open “${file}”, but no project is open.`);
    return;
  }
  await openDocument(rel);
}

function sameFolder(a: string, b: string | null): boolean {
  const bare = (p: string) => (p.length > 1 ? p.replace(/\/+$/, '') : p);
  return b !== null && bare(a) === bare(b);
}

function listenToBackEnd() {
  listen('single-instance-deep-link', (url) => { if (typeof url === 'string') handleDeepLink(url); });
  listen('stale-locks-cleaned', (names: string[]) => {
    if (names?.length) notify('info', `Leftover locks were removed: ${names.join(', ')}.`);
  });
  listen('graph-rebuild-complete', () => { graphReady.value = true; graphRevision.value++; });

  let failures: string[] = [];
  const finish = (sig: typeof textCacheProgress, p: Progress) => {
    if (p.done >= p.total) setTimeout(() => { if (sig.value === p) sig.value = null; }, 2500);
  };
  listen('text-cache-scan-paths', (paths: string[]) => {
    failures = [];
    textCacheProgress.value = paths.length ? { label: 'Reading documents', done: 0, total: paths.length } : null;
  });
  listen('text-cache-file-started', (path: string) => {
    const p = textCacheProgress.value;
    if (p) textCacheProgress.value = { ...p, current: path };
  });
  listen('text-cache-file-done', (s: { rel_path: string; status: string; error?: string | null }) => {
    const p = textCacheProgress.value;
    if (s?.status === 'failed') failures.push(s.rel_path);
    if (!p) return;
    const next = { ...p, done: p.done + 1 };
    textCacheProgress.value = next;
    if (next.done >= next.total && failures.length) {
      notify('warning', `The text of ${failures.length} document(s) could not be read: ${failures.slice(0, 5).join(', ')}.`);
    }
    finish(textCacheProgress, next);
  });
  listen('semantic-scan-paths', (paths: string[]) => {
    semanticProgress.value = paths.length ? { label: 'Indexing meaning', done: 0, total: paths.length } : null;
  });
  listen('semantic-hot-enqueued', (paths: string[]) => {
    const p = semanticProgress.value ?? { label: 'Indexing meaning', done: 0, total: 0 };
    semanticProgress.value = { ...p, total: p.total + (paths?.length ?? 0) };
  });
  listen('semantic-file-started', (path: string) => {
    const p = semanticProgress.value;
    if (p) semanticProgress.value = { ...p, current: path };
  });
  listen('semantic-file-indexed', () => {
    const p = semanticProgress.value;
    if (!p) return;
    const next = { ...p, done: Math.min(p.total, p.done + 1) };
    semanticProgress.value = next;
    finish(semanticProgress, next);
  });
}

async function whatsNew() {
  const p = prefs.value!;
  const version = appVersion.value;
  if (!p.show_whats_new || !version || p.whats_new_last_seen_version === version) return;
  const text = await invokeIfPresent<string>('get_whats_new').catch(() => undefined);
  if (text === undefined) return;
  // The text's own heading is the dialog's title, not a second one under it.
  const [title, rest] = splitTitle(text);
  await textDialog(title ?? `What's new in Velna ${version}`, rest, true);
  await savePrefs({ whats_new_last_seen_version: version });
}

async function updateCheck() {
  const p = prefs.value!;
  const now = Math.floor(Date.now() / 1000);
  if (!p.auto_check_updates || (p.update_check_last_time != null && now - p.update_check_last_time < 86400)) return;
  try {
    const r = await invokeIfPresent<any>('check_for_updates');
    if (r === undefined) return;
    await savePrefs({ update_check_last_time: now });
    if (r.update_available) updateNotice.value = { version: r.latest_version, notes: r.release_notes ?? '' };
  } catch { /* no network: try again next start */ }
}

async function connectorStatus() {
  const verdict = await invokeIfPresent<any>('check_mcp_compatibility').catch(() => undefined);
  if (verdict === undefined) { connector.value = null; return; }
  switch (verdict.type) {
    case 'Compatible': connector.value = { ok: true, text: `Assistant connected (${verdict.mcp_version})` }; break;
    case 'McpOutdated': connector.value = { ok: false, text: `The assistant's connector ${verdict.mcp_version} is too old; ${verdict.min_required} or newer is needed` }; break;
    case 'DesktopOutdated': connector.value = { ok: false, text: `The assistant's connector needs Velna ${verdict.min_required}` }; break;
    default: connector.value = { ok: false, text: 'Assistant not connected' };
  }
}

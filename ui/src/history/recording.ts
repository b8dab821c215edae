// The versions the page records: at every save or after an interval, at the
// end of a session, and for files changed outside Velna (when a project opens
// and when the window comes back). Failures are gathered into one notice per
// cause, and a file that failed is not tried again on every focus.
//
// A file without any version yet is recorded only when nothing else keeps
// its text: the project's baseline checkpoint holds every note as it was
// when the folder was first opened, so a first open of a large folder
// records no version file by file (thousands of them took minutes), while a
// note added or changed since that checkpoint gets its version.
import { invokeIfPresent, errorText } from '../bridge';
import { prefs, historyRevision, notify, versionProgress } from '../store';

const changedSinceVersion = new Set<string>();
const lastIntervalVersion = new Map<string, number>();
/** Files whose version could not be recorded since the project opened, with the reason. */
const failed = new Map<string, string>();

/** Records one version; the reason when it could not be recorded. A run of
 *  many (`inBurst`) tells the history panel once, at its end. */
async function recordVersion(path: string, trigger: string, inBurst = false): Promise<string | null> {
  try {
    const made = await invokeIfPresent('create_file_version', { filePath: path, trigger });
    if (made !== undefined) {
      changedSinceVersion.delete(path);
      failed.delete(path);
      if (!inBurst) historyRevision.value++;
    }
    return null;
  } catch (e) {
    failed.set(path, errorText(e));
    return errorText(e);
  }
}

/** The advice that fits a failure's cause. */
function advice(reason: string): string {
  if (/too long|name ?too ?long|ENAMETOOLONG/i.test(reason)) return 'Shorter file or folder names let Velna keep their versions.';
  if (/Failed to read file/i.test(reason)) return 'Velna keeps versions of UTF-8 text only; saving such a file from Velna converts it.';
  if (/space|ENOSPC|quota/i.test(reason)) return 'Free some disk space; Velna tries again when the project is opened next.';
  return 'Velna tries again when the project is opened next.';
}

/** One notice for all the files of a run whose versions could not be recorded. */
function reportFailures(paths: string[]) {
  if (!paths.length) return;
  const reason = failed.get(paths[0]) ?? '';
  const names = paths.slice(0, 3).join(', ') + (paths.length > 3 ? ` and ${paths.length - 3} more` : '');
  const what = paths.length === 1 ? `A version of ${names} could not be recorded` : `Versions of ${paths.length} files could not be recorded (${names})`;
  notify('warning', `${what}: ${reason}. The files themselves are saved as usual; only their history misses this version. ${advice(reason)}`,
    20000, 'versions-failed');
}

/** After a save: a version at every save, or at most one per interval. */
export async function noteSaved(path: string) {
  changedSinceVersion.add(path);
  const av = prefs.value?.auto_versioning;
  let reason: string | null = null;
  if (av?.on_every_save) reason = await recordVersion(path, 'direct_edit');
  else if (av?.interval_enabled) {
    const minutes = Number(av.interval_minutes ?? 5);
    if (Date.now() - (lastIntervalVersion.get(path) ?? 0) >= minutes * 60_000) {
      lastIntervalVersion.set(path, Date.now());
      reason = await recordVersion(path, 'auto_interval');
    }
  }
  if (reason) reportFailures([path]);
}

/** A file edited since its last version gets its "session_end" version,
 *  unless its text is still that version's (edits undone, or saved back
 *  to what the version holds): a version equal to the one before it only
 *  lengthens the history. */
export async function recordSessionEnd(path: string) {
  if (!changedSinceVersion.has(path)) return;
  if (await sameAsLatestVersion(path)) { changedSinceVersion.delete(path); return; }
  if (await recordVersion(path, 'session_end')) reportFailures([path]);
}

/** Whether the file's text is its newest version's, told by their hashes
 *  (a file with CR LF line ends, whose version hash folds them, counts as
 *  changed: one version too many rather than one too few). */
async function sameAsLatestVersion(path: string): Promise<boolean> {
  try {
    const [latest, hash] = await Promise.all([
      invokeIfPresent<{ content_hash: string } | null>('get_latest_version', { filePath: path }),
      invokeIfPresent<string>('get_file_text_hash', { path }),
    ]);
    return !!latest && !!hash && latest.content_hash === hash;
  } catch {
    return false;
  }
}

/** Keeps, before a save replaces it, the text another program wrote into a
 *  file as its "external_change" version; the reason when it could not be
 *  kept. (A look on focus may have kept the same text already: two equal
 *  versions cost less than a text lost between the look and the save.) */
export function keepOutsideText(path: string): Promise<string | null> {
  return recordVersion(path, 'external_change');
}

let running: Promise<void> | null = null;
let lastRun = 0;
/** A focus within this time of the last look does not look again. */
const focusPauseMs = 5_000;
/** The look of the project being opened has begun: until then a focus does
 *  not look, since it would take every file without a version for changed
 *  outside (the open's look knows the ones its baseline checkpoint keeps). */
let openLookBegun = false;

/** A project is being opened (or closed): the next look is the open's. */
export function awaitOpenLook() {
  openLookBegun = false;
  lookGeneration++;
}
/** Bumped as a project opens or closes: a look of the one left stops. */
let lookGeneration = 0;

/** Files changed outside Velna get an "external_change" version: all of them
 *  when a project opens; on focus only those not known to fail, and not more
 *  often than every few seconds. One run at a time; the open's look runs
 *  after one already running. */
export function recordExternalChanges(reason: 'open' | 'focus'): Promise<void> {
  if (reason === 'focus' && !openLookBegun) return Promise.resolve();
  if (reason === 'open') openLookBegun = true;
  if (running) return reason === 'open' ? running.then(() => recordExternalChanges('open')) : running;
  if (reason === 'focus' && Date.now() - lastRun < focusPauseMs) return Promise.resolve();
  if (reason === 'open') { failed.clear(); changedSinceVersion.clear(); }
  running = recordAll(reason).finally(() => { running = null; lastRun = Date.now(); versionProgress.value = null; });
  return running;
}

type WorkingChanges = { files_modified: string[]; files_new: string[]; files_deleted: string[] };
type Uncheckpointed = { files_modified: string[]; files_created: string[] } | null;

/** Files without versions that were already there at the last look. */
const knownNew = new Set<string>();

/** The files whose text no version and no checkpoint keeps yet. */
async function filesToRecord(reason: 'open' | 'focus'): Promise<string[] | undefined> {
  const changes = await invokeIfPresent<WorkingChanges>('get_working_changes');
  if (!changes) return undefined;
  let fresh: string[];
  if (reason === 'open') {
    knownNew.clear();
    const since = await invokeIfPresent<Uncheckpointed>('get_uncheckpointed_changes').catch(() => undefined);
    const uncovered = since ? new Set([...since.files_created, ...since.files_modified]) : null;
    fresh = changes.files_new.filter((f) => !uncovered || uncovered.has(f));
  } else {
    fresh = changes.files_new.filter((f) => !knownNew.has(f));
  }
  for (const f of changes.files_new) knownNew.add(f);
  return [...changes.files_modified, ...fresh];
}

async function recordAll(reason: 'open' | 'focus') {
  let files: string[] | undefined;
  try {
    files = await filesToRecord(reason);
  } catch { return; /* the project closed meanwhile */ }
  const todo = (files ?? []).filter((f) => !(reason === 'focus' && failed.has(f)));
  const newFailures: string[] = [];
  // Many files show as progress, never as a log.
  const shown = todo.length > 20;
  const generation = lookGeneration;
  for (let i = 0; i < todo.length; i++) {
    if (generation !== lookGeneration) return;
    if (shown) versionProgress.value = { label: 'Recording versions', done: i, total: todo.length };
    if (await recordVersion(todo[i], 'external_change', true)) newFailures.push(todo[i]);
  }
  if (todo.length > newFailures.length) historyRevision.value++;
  reportFailures(newFailures);
}

// The history panel: versions of the open file (compare, restore, name,
// delete), named versions, project checkpoints (create, compare, restore a
// file or the whole project through a restore proposal), restore events and
// the activity feed.
import { useEffect, useState } from 'preact/hooks';
import { invoke, invokeIfPresent, errorText } from '../bridge';
import {
  doc, prefs, historyRevision, proposalsRevision, notify, promptDialog, confirmDialog, currentText, mainDiff,
} from '../store';
import { reloadDocument } from '../docs/opening';
import { refreshTree } from '../files/tree';
import { saveDocument } from '../docs/closing';
import { settleNotesBehind, readNotesBehindAgain } from '../docs/replacing';
import { MenuButton } from '../menu';
import { when, withLocalMoments } from '../dates';
import type { FileVersion, NamedVersion, Checkpoint, CheckpointChange, CheckpointAddition, ActivityEvent, RestoreEvent, Proposal } from '../types';
import type { MainDiff } from '../store';
import { versionLabel, showVersionChange, triggerNames } from '../history/version_diffs';
import { additionsSince, offerTrashOfAdditions, filesText } from '../history/checkpoint_additions';
import { restoreCheckpoints } from '../review/proposal_actions';
import { MiddlePath } from '../middle_path';

/** When the next version of a note is recorded, as the settings have it. */
function whenVersionsAreRecorded(): string {
  const av = prefs.value?.auto_versioning;
  if (av?.on_every_save) return 'Each save records one.';
  const leave = 'Leaving the note after changing it, or closing the window, records one';
  if (av?.interval_enabled) return `${leave}; while you edit, a save records one at most every ${Number(av.interval_minutes ?? 5)} minutes.`;
  return `${leave}. To record one at every save, turn on “Record a version at every save” in Settings.`;
}

function FileVersions({ path }: { path: string }) {
  const [versions, setVersions] = useState<FileVersion[]>([]);
  const [named, setNamed] = useState<NamedVersion[]>([]);
  const [error, setError] = useState('');

  async function load() {
    try {
      setVersions(await invoke<FileVersion[]>('get_file_versions', { filePath: path, limit: 100 }));
      setNamed(await invoke<NamedVersion[]>('get_named_versions', { filePath: path }));
      setError('');
    } catch (e) { setError(`The versions of ${path} could not be read: ${errorText(e)}`); }
  }
  useEffect(() => { load(); }, [path, historyRevision.value]);

  async function act(what: string, run: () => Promise<unknown>) {
    try { await run(); await load(); } catch (e) { setError(`${what} failed: ${errorText(e)}`); }
  }
  function compare(v: FileVersion) {
    const now = currentText();
    mainDiff.value = {
      key: `version:${path}:${v.version_id}`, title: `${path}: ${versionLabel(v)}, ${when(v.timestamp)} → now`,
      load: async () => [await invoke<string>('get_version_content', { filePath: path, versionId: v.version_id }), now],
    };
  }
  async function restore(v: FileVersion) {
    if (!(await confirmDialog('Restore version', `Replace the text of ${path} with the version of ${when(v.timestamp)}? The current text stays in the history.`, 'Restore'))) return;
    if (!(await saveDocument())) return;
    await act('Restoring', async () => {
      await invoke('restore_file_to_version', { filePath: path, versionId: v.version_id });
      await reloadDocument();
    });
  }
  async function restoreBefore(v: FileVersion) {
    if (!(await confirmDialog('Restore the text before this change', `Replace the text of ${path} with the text it had before “${versionLabel(v)}” of ${when(v.timestamp)}? The current text stays in the history.`, 'Restore'))) return;
    if (!(await saveDocument())) return;
    await act('Restoring', async () => {
      await invoke('restore_file_to_version_before', { filePath: path, versionId: v.version_id });
      await reloadDocument();
    });
  }
  async function name(v: FileVersion) {
    const n = await promptDialog('Name this version', 'Name', '', 'Save name');
    if (n) act('Naming', () => invoke('create_named_version', { filePath: path, versionId: v.version_id, name: n.trim(), label: null, color: '#5b8def' }));
  }
  async function describe(v: FileVersion) {
    const text = await promptDialog('Describe version', 'Description (empty clears it)', v.description ?? '', 'Save');
    if (text !== null) act('Describing', () => invoke('update_version_description', { filePath: path, versionId: v.version_id, description: text.trim() || null }));
  }
  async function remove(v: FileVersion) {
    if (await confirmDialog('Delete version', 'Delete this version from the history?', 'Delete', true)) act('Deleting', () => invoke('delete_file_version', { filePath: path, versionId: v.version_id }));
  }
  return (
    <section aria-label="Versions of the open file">
      <h3 class="clip" title={path}>Versions of {path.split('/').pop()}</h3>
      {error && <p class="error-inline" role="alert">{error}</p>}
      {versions.length === 0 && <p class="muted no-versions">No versions yet. {whenVersionsAreRecorded()}</p>}
      <ul class="versions">
        {versions.map((v, i) => {
          const names = named.filter((n) => n.version_id === v.version_id);
          return (
            <li class="version" data-version={v.version_id}>
              <div>
                <strong>{versionLabel(v)}</strong> <span class="muted">{when(v.timestamp)}</span>
                {names.map((n) => (
                  <span class="named" style={{ borderColor: n.color ?? undefined }}>
                    <button class="link" title="Rename" onClick={async () => {
                      const v2 = await promptDialog('Rename version', 'Name', n.name, 'Rename');
                      if (v2 && v2.trim() !== n.name) act('Renaming', () => invoke('update_named_version', { id: n.id, name: v2.trim(), color: null }));
                    }}>{n.name}</button>
                    <button class="link" aria-label={`Remove the name ${n.name}`} onClick={() => act('Removing the name', () => invoke('delete_named_version', { id: n.id }))}>×</button>
                  </span>
                ))}
              </div>
              {v.description && <div class="muted small version-description">{withLocalMoments(v.description, v.timestamp)}</div>}
              <div class="actions">
                <button class="ghost" onClick={() => compare(v)} title="This version against the text now">Compare</button>
                <button class="ghost" onClick={() => showVersionChange(path, v, versions[i + 1])}
                  title="What it changed: the text before this version against its own">Changes</button>
                <button class="ghost" onClick={() => restore(v)}>Restore</button>
                <MenuButton label="More actions for this version" items={[
                  { label: 'Name…', run: () => name(v) },
                  { label: 'Describe…', run: () => describe(v) },
                  { label: 'Delete…', danger: true, run: () => remove(v) },
                ]} />
              </div>
              {v.before_content_hash && <div class="actions-before">
                <button class="ghost restore-before" onClick={() => restoreBefore(v)}
                  title="Put back the text this change replaced">Restore the text before this change</button>
              </div>}
            </li>
          );
        })}
      </ul>
    </section>
  );
}

/** What a checkpoint is compared with: the files now, or the checkpoint before it. */
type Against = 'now' | 'changes';

/** The files that differ, by name: the back end compares, and the texts of
 *  a file are read only when its diff is opened, so a project of thousands
 *  of notes never sends them all. */
function changedFiles(id: string, kind: Against): Promise<CheckpointChange[]> {
  return invoke<CheckpointChange[]>('get_checkpoint_changes', { checkpointId: id, against: kind === 'now' ? 'disk' : 'previous' });
}

/** The whole project against a checkpoint: the files that differ, and those
 *  added since, a move shown once, as a move, in place of the delete of
 *  where it came from. */
async function comparedWithNow(id: string): Promise<{ rows: CheckpointChange[]; added: CheckpointAddition[]; back: number }> {
  const [changed, added] = await Promise.all([changedFiles(id, 'now'), additionsSince(id)]);
  const movedFrom = new Set(added.map((a) => a.moved_from).filter((p): p is string => !!p));
  const rows: CheckpointChange[] = [
    ...changed.filter((r) => !(r.status === 'deleted' && movedFrom.has(r.file_path))),
    ...added.map((a): CheckpointChange => a.moved_from ? { file_path: a.file_path, status: 'moved', moved_from: a.moved_from } : { file_path: a.file_path, status: 'added' }),
  ];
  // By path as the back end sorts, byte by byte.
  rows.sort((a, b) => (a.file_path < b.file_path ? -1 : a.file_path > b.file_path ? 1 : 0));
  // What a restore writes back: each checkpoint file that differs or is gone (a move's origin too).
  return { rows, added, back: changed.length };
}

function checkpointText(id: string | undefined, path: string): Promise<string> {
  if (!id) return Promise.resolve('');
  return invoke<string | null>('get_checkpoint_file_text', { checkpointId: id, filePath: path }).then((t) => t ?? '');
}

/** The texts before and after of one changed file. */
async function textsOf(c: Checkpoint, older: string | undefined, kind: Against, row: CheckpointChange): Promise<[string, string]> {
  if (kind === 'now') {
    const then = row.status === 'added' ? '' : await checkpointText(c.id, row.moved_from ?? row.file_path);
    const now = row.status === 'deleted' ? '' : await invoke<string>('read_file', { path: row.file_path });
    return [then, now];
  }
  // What the checkpoint changed: the older checkpoint's text is the "before".
  const before = row.status === 'created' ? '' : await checkpointText(older, row.file_path);
  const after = row.status === 'deleted' ? '' : await checkpointText(c.id, row.file_path);
  return [before, after];
}

/** Rows shown at first; more on request, so a long list never fills the page at once. */
const rowsShown = 200;

/** A changed file of a checkpoint; its diff opens in the main area, its
 *  texts read only then. */
function ChangeRow({ row, diff, onRestore }: { row: CheckpointChange; diff: MainDiff; onRestore?: () => void }) {
  const shown = mainDiff.value?.key === diff.key;
  return (
    <div class={`change${shown ? ' shown' : ''}`}>
      <button class="ghost change-open" aria-pressed={shown} title="Show the differences in the main area"
        onClick={() => { mainDiff.value = shown ? null : diff; }}>
        <span class={`op op-${row.status}`}>{row.status}</span>{' '}
        {row.moved_from && <><MiddlePath path={row.moved_from} /> <span aria-hidden="true">→</span> </>}
        <MiddlePath path={row.file_path} /></button>
      {onRestore && <button class="ghost" onClick={onRestore}>Restore file</button>}
    </div>
  );
}

function CheckpointEntry({ c, older, onChanged }: { c: Checkpoint; older?: string; onChanged: () => void }) {
  const [view, setView] = useState<{ kind: Against; rows: CheckpointChange[]; shown: number; added?: CheckpointAddition[] } | null>(null);
  const [error, setError] = useState('');
  async function rowsOf(kind: Against) {
    if (kind === 'changes') return { kind, rows: await changedFiles(c.id, kind), shown: rowsShown };
    const { rows, added } = await comparedWithNow(c.id);
    return { kind, rows, added, shown: rowsShown };
  }
  async function show(kind: Against) {
    if (view?.kind === kind) { setView(null); return; }
    setError('');
    try { setView(await rowsOf(kind)); }
    catch (e) { setError(`The checkpoint could not be compared: ${errorText(e)}`); }
  }
  // A comparison shown follows the project: after a restore, an accept or a
  // file moved to the Trash it is read again.
  useEffect(() => {
    if (!view) return;
    rowsOf(view.kind).then((v) => setView((now) => now && now.kind === v.kind ? { ...v, shown: now.shown } : now)).catch(() => {});
  }, [historyRevision.value]);
  async function restoreFile(path: string) {
    if (!(await confirmDialog('Restore file', `Put ${path} back as it was at this checkpoint?`, 'Restore'))) return;
    // Unsaved edits of the open document go to disk first, as before a
    // version restore, so the restore keeps them instead of dropping them;
    // the note open behind asks.
    if (!(await settleNotesBehind((p) => p === path, 'the restore'))) return;
    if (doc.value?.path === path && !(await saveDocument())) return;
    try {
      await invoke('restore_file_from_checkpoint', { checkpointId: c.id, filePath: path });
      await invokeIfPresent('log_restore_event', { checkpointId: c.id, filesRestored: [path] });
      if (doc.value?.path === path) await reloadDocument();
      await readNotesBehindAgain((p) => p === path);
      if (mainDiff.value?.key.endsWith(`:${path}`)) mainDiff.value = null;
      await refreshTree();
      setView(await rowsOf('now'));
      onChanged();
    } catch (e) { setError(`${path} could not be restored: ${errorText(e)}`); }
  }
  async function restoreProject() {
    let counts: { back: number; added: number };
    try {
      const { back, added } = await comparedWithNow(c.id);
      counts = { back, added: added.length };
    } catch (e) { setError(`The checkpoint could not be compared: ${errorText(e)}`); return; }
    const stay = counts.added ? `; ${filesText(counts.added)} added since stay (after the restore you can move them to the Trash)` : '';
    if (!(await confirmDialog('Restore the project', `Make a proposal that writes back ${filesText(counts.back)} as at this checkpoint${stay}? A checkpoint of the project as it is now is made before the restore is applied. You review the proposal before anything changes.`, 'Make proposal'))) return;
    try {
      const made = await invoke<Proposal>('restore_to_checkpoint', { checkpointId: c.id });
      restoreCheckpoints.set(made.id, { id: c.id, when: when(c.timestamp) });
      proposalsRevision.value++;
      notify('info', 'A restore proposal is waiting in the proposals panel.');
    } catch (e) { setError(`The restore could not be prepared: ${errorText(e)}`); }
  }
  const rows = view ? view.rows.slice(0, view.shown) : [];
  return (
    <li class="checkpoint" data-checkpoint={c.id}>
      <div><strong>{c.description || triggerNames[c.trigger] || c.trigger}</strong> <span class="muted">{when(c.timestamp)} · {c.file_count} file(s)</span></div>
      <div class="actions">
        <button class="ghost" onClick={() => show('now')} aria-expanded={view?.kind === 'now'} title="What differs between this checkpoint and the files now">
          {view?.kind === 'now' ? 'Hide' : 'Compare'}</button>
        <button class="ghost" onClick={restoreProject}>Restore project…</button>
        <MenuButton label="More actions for this checkpoint" items={[
          { label: view?.kind === 'changes' ? 'Hide its changes' : 'What it changed', run: () => show('changes') },
        ]} />
      </div>
      {error && <p class="error-inline" role="alert">{error}</p>}
      {view && view.rows.length === 0 && <p class="muted">{view.kind === 'now' ? 'The files are as they were at this checkpoint.' : 'Nothing changed since the checkpoint before it.'}</p>}
      {view && view.kind === 'changes' && view.rows.length > 0 && <p class="muted small">Changes since the checkpoint before it:</p>}
      {view && rows.map((d) => (
        <ChangeRow key={`${view.kind}:${d.file_path}`} row={d} diff={{
          key: `checkpoint:${c.id}:${view.kind}:${d.file_path}`,
          title: view.kind === 'now' ? `${d.file_path}: checkpoint of ${when(c.timestamp)} → now` : `${d.file_path}: what the checkpoint of ${when(c.timestamp)} changed`,
          load: () => textsOf(c, older, view.kind, d),
        }}
          onRestore={view.kind === 'now' && (d.status === 'modified' || d.status === 'deleted') ? () => restoreFile(d.file_path) : undefined} />
      ))}
      {view?.kind === 'now' && !!view.added?.length && (
        <button class="ghost trash-added" onClick={() => offerTrashOfAdditions(c.id, when(c.timestamp), view.added)}>
          Move the {filesText(view.added.length)} added since to the Trash…</button>
      )}
      {view && view.rows.length > view.shown && (
        <button class="ghost" onClick={() => setView({ ...view, shown: view.shown + rowsShown })}>
          Show more ({view.rows.length - view.shown} not shown)</button>
      )}
    </li>
  );
}

function Checkpoints() {
  const [list, setList] = useState<Checkpoint[]>([]);
  const [events, setEvents] = useState<RestoreEvent[]>([]);
  const [error, setError] = useState('');
  async function load() {
    try {
      setList(await invoke<Checkpoint[]>('get_all_checkpoints'));
      setEvents((await invokeIfPresent<RestoreEvent[]>('get_restore_events')) ?? []);
    } catch (e) { setError(`The checkpoints could not be read: ${errorText(e)}`); }
  }
  useEffect(() => { load(); }, [historyRevision.value]);
  async function create() {
    const description = await promptDialog('New checkpoint', 'Description (optional)', '', 'Create');
    if (description === null) return;
    try { await invoke('create_checkpoint', { trigger: 'manual', description: description.trim() || null }); await load(); }
    catch (e) { setError(`The checkpoint could not be made: ${errorText(e)}`); }
  }
  return (
    <section aria-label="Checkpoints">
      <h3>Checkpoints <button class="ghost" onClick={create}>+ Checkpoint</button></h3>
      {error && <p class="error-inline" role="alert">{error}</p>}
      <ul class="checkpoints">{list.map((c, i) => <CheckpointEntry key={c.id} c={c} older={list[i + 1]?.id} onChanged={load} />)}</ul>
      {events.length > 0 && (
        <>
          <h3>Restores</h3>
          <ul class="small restores">{events.slice(0, 20).map((e) => <li>{when(e.timestamp)}: {e.files_restored.join(', ')}</li>)}</ul>
        </>
      )}
    </section>
  );
}

/** One row of the feed: an event, or a burst of like events (the same kind
 *  and words, each within a couple of minutes of the next) such as the
 *  versions recorded when a folder is first opened. */
type ActivityRow = { first: ActivityEvent; events: ActivityEvent[] };
const burstMs = 2 * 60_000;

/** The file rows an accept records go under its "proposal accepted" row:
 *  those that name the proposal, by its id. Rows recorded before they
 *  named it go by time, within a few seconds of that row, unless the
 *  accept's rows name it: then a save of the person's a moment before
 *  stays a row of its own. */
const acceptMs = 10_000;

function ofAccept(accept: ActivityEvent, e: ActivityEvent, named: boolean): boolean {
  if (e.activity_type !== 'version_created' || !e.file_path) return false;
  if (e.proposal_id) return e.proposal_id === accept.proposal_id;
  return !named && Math.abs(Date.parse(accept.timestamp) - Date.parse(e.timestamp)) <= acceptMs;
}

export function groupActivity(events: ActivityEvent[]): ActivityRow[] {
  const rows: ActivityRow[] = [];
  for (const e of events) {
    const row = rows[rows.length - 1];
    const prev = row?.events[row.events.length - 1];
    if (e.activity_type === 'proposal_accepted') {
      // Rows of its files listed before it (the same moment) go under it too.
      const taken: ActivityEvent[] = [];
      while (rows.length) {
        const last = rows[rows.length - 1];
        const named = taken.some((x) => x.proposal_id) || last.events.some((x) => x.proposal_id);
        if (last.first.activity_type !== 'version_created' || !last.events.every((x) => ofAccept(e, x, named))) break;
        taken.unshift(...last.events);
        rows.pop();
      }
      rows.push({ first: e, events: [e, ...taken] });
    } else if (row && row.first.activity_type === 'proposal_accepted' &&
        ofAccept(row.first, e, row.events.some((x) => x.proposal_id && x !== row.first))) row.events.push(e);
    else if (row && prev && row.first.activity_type !== 'proposal_accepted' && prev.activity_type === e.activity_type &&
        prev.description === e.description && (prev.proposal_id ?? null) === (e.proposal_id ?? null) && e.file_path &&
        Math.abs(Date.parse(prev.timestamp) - Date.parse(e.timestamp)) <= burstMs) row.events.push(e);
    else rows.push({ first: e, events: [e] });
  }
  return rows;
}

const feedLimit = 1000;

function ActivityFeed({ path }: { path: string | null }) {
  const [events, setEvents] = useState<ActivityEvent[]>([]);
  useEffect(() => {
    invoke<ActivityEvent[]>('get_activity_feed', { limit: feedLimit }).then(setEvents).catch(() => setEvents([]));
  }, [historyRevision.value]);
  const shown = path ? events.filter((e) => !e.file_path || e.file_path === path) : events;
  const rows = groupActivity(shown).slice(0, 50);
  return (
    <section aria-label="Activity">
      <h3>Activity</h3>
      {rows.length === 0 && <p class="muted">Nothing yet.</p>}
      <ul class="activity small">{rows.map((r) => r.events.length === 1
        ? <li><span class="muted">{when(r.first.timestamp)}</span> {r.first.description}{r.first.file_path && <> · <code>{r.first.file_path}</code></>}</li>
        : r.first.activity_type === 'proposal_accepted'
        ? <li class="burst accepted-proposal"><details>
            <summary><span class="muted">{when(r.first.timestamp)}</span> Accepted proposal: {r.first.description} · {r.events.length - 1} file{r.events.length === 2 ? '' : 's'}</summary>
            <ul>{r.events.slice(1, 31).map((e) => <li><MiddlePath path={e.file_path ?? ''} />{e.description && e.description !== r.first.description && <span class="muted"> · {e.description}</span>}</li>)}
              {r.events.length > 31 && <li class="muted">… and {r.events.length - 31} more</li>}</ul>
          </details></li>
        : <li class="burst"><details>
            <summary><span class="muted">{when(r.first.timestamp)}</span> {r.first.description} · {r.events.length}{events.length >= feedLimit && r.events.includes(shown[shown.length - 1]) ? '+' : ''} files</summary>
            <ul>{r.events.slice(0, 30).map((e) => <li><code>{e.file_path}</code></li>)}
              {r.events.length > 30 && <li class="muted">… and {r.events.length - 30} more</li>}</ul>
          </details></li>)}</ul>
    </section>
  );
}

export function HistoryPanel() {
  const path = doc.value?.path ?? null;
  const onlyCurrent = prefs.value?.show_current_file_only ?? false;
  return (
    <div class="history-panel">
      {path ? <FileVersions path={path} /> : <p class="muted pad">Open a file to see its versions.</p>}
      <Checkpoints />
      <ActivityFeed path={onlyCurrent ? path : null} />
    </div>
  );
}

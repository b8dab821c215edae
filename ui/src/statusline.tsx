// The status line: project, connector status, text-cache, semantic and
// version-recording progress as bars with counts, any command that takes
// longer than a moment, update notice, settings and About.
import { rootPath, connector, textCacheProgress, semanticProgress, versionProgress, updateNotice, doc, dirty, type Progress } from './store';
import { textDialog, errorLog } from './store';
import { when } from './dates';
import { slowCalls } from './bridge';
import { TextCounts } from './text_counts';
import { explainAssistant } from './assistant_help';

/** What a command that keeps the person waiting is doing, in words. */
const workNames: Record<string, string> = {
  accept_proposal: 'Applying the proposal', revert_proposal: 'Reverting the proposal', accept_proposal_changes: 'Applying the change',
  get_checkpoint_additions: 'Comparing checkpoints', reject_proposal: 'Rejecting the proposal', create_checkpoint: 'Making a checkpoint',
  restore_to_checkpoint: 'Preparing the restore', restore_file_from_checkpoint: 'Restoring the file',
  get_checkpoint_by_id: 'Reading the checkpoint', get_checkpoint_diff: 'Comparing checkpoints', get_checkpoint_changes: 'Comparing checkpoints',
  search_project: 'Searching the project', semantic_search: 'Searching by meaning', rename_item: 'Renaming',
  scan_rename_link_updates: 'Looking for links to update', apply_rename_link_updates: 'Updating links',
  list_files_tree: 'Listing the files', read_file: 'Reading the file', write_file: 'Saving', delete_item: 'Moving to the Trash',
  import_external_files: 'Importing', set_root_path: 'Opening the project', reload_state: 'Opening the project',
  initialize_project_if_needed: 'Preparing the project', get_files_needing_versioning: 'Looking for changed files',
  create_file_version: 'Recording a version', restore_file_to_version: 'Restoring the version',
  get_activity_feed: 'Reading the activity', get_pending_proposals: 'Reading the proposals',
  check_proposal_stale: 'Checking the proposal', update_markdown_tags: 'Saving the tags',
  prune_versions_manual: 'Pruning versions', prune_checkpoints_manual: 'Pruning checkpoints',
  ensure_model_available: 'Setting up the model', rebuild_semantic_index: 'Starting the index',
  download_model: 'Downloading the search model',
};

function Busy() {
  const calls = slowCalls.value;
  if (!calls.length) return null;
  const first = calls[0];
  const label = workNames[first.name] ?? 'Working';
  return (
    <span class="progress busy" role="status" data-command={first.name}>
      {label}… <progress aria-label={label} />{calls.length > 1 ? ` +${calls.length - 1}` : ''}
    </span>
  );
}
function Bar({ p }: { p: Progress }) {
  const pct = p.total ? Math.round((100 * p.done) / p.total) : 0;
  return (
    <span class="progress" title={p.current ?? ''}>
      {p.label} <progress max={p.total || 1} value={p.done} aria-label={p.label} /> {p.done}/{p.total} <span class="sr-only">{pct}%</span>
    </span>
  );
}

export function StatusLine({ onSettings, onAbout, onClose }: { onSettings: () => void; onAbout: () => void; onClose: () => void }) {
  const u = updateNotice.value;
  return (
    <footer class="status-line" aria-label="Status">
      <span class="project" title={rootPath.value ?? ''}>{rootPath.value ? rootPath.value.split('/').pop() : ''}</span>
      {doc.value && <span class="muted">{dirty.value ? 'Unsaved changes' : 'Saved'}</span>}
      {doc.value && <TextCounts />}
      {textCacheProgress.value && <Bar p={textCacheProgress.value} />}
      {semanticProgress.value && <Bar p={semanticProgress.value} />}
      {versionProgress.value && <Bar p={versionProgress.value} />}
      <Busy />
      <span class="spacer" />
      {connector.value && (connector.value.ok ? <span class="ok">{connector.value.text}</span>
        : <button class="link warn connector-help" title="What the assistant is and how to connect it" onClick={explainAssistant}>{connector.value.text}</button>)}
      {errorLog.value.length > 0 && (
        <button class="link errors-shown" title="The errors of this session, newest first" onClick={() => textDialog('Errors of this session',
          errorLog.value.map((e) => `${when(e.at)}\n${e.text}`).join('\n\n'))}>
          {errorLog.value.length} error{errorLog.value.length === 1 ? '' : 's'}</button>
      )}
      {u && <button class="link" onClick={() => textDialog(`Velna ${u.version} is available`, u.notes || 'A newer version is available.', true)}>Update {u.version} available</button>}
      {rootPath.value && <button class="link" onClick={onClose}>Close project</button>}
      <button class="link" onClick={onSettings}>Settings</button>
      <button class="link" onClick={onAbout}>About</button>
    </footer>
  );
}

// Accepting and rejecting a proposal, and the words for its changes and its
// staleness, shared by the proposals panel and the review in the main area.
import { invoke, invokeIfPresent, errorText } from './bridge';
import { prefs, historyRevision, graphRevision, proposalsRevision, notify, promptDialog, doc, tree, reviewing } from './store';
import { openDocument, refreshTree, reloadDocument, findNode, saveDocument, hasUnsavedText, withoutSaves, followMovedDocument } from './actions';
import type { Proposal, FileChange } from './types';

export { when } from './dates';

/** A restore proposal is made by Velna from a checkpoint, not by the assistant. */
export function isRestore(p: Proposal): boolean {
  return p.source?.type === 'user';
}

/** Who made the proposal, in words. */
export function authorOf(p: Proposal): string {
  if (isRestore(p)) return 'Velna (restore from a checkpoint)';
  return p.source?.type === 'collaborator' ? 'a collaborator' : 'the assistant';
}

function missing(path: string): boolean {
  return findNode(tree.value, path) === null;
}

/** What a change does, in one word or two. */
export function changeLabel(c: FileChange): string {
  switch (c.operation) {
    case 'create': return 'New file';
    case 'edit': return missing(c.file_path) ? 'Recreate' : 'Edit';
    case 'delete': return 'Delete';
    case 'move': return 'Move';
    default: return c.operation;
  }
}

/** The files of a proposal that changed since it was made. A file that is
 *  gone and that the change writes anew from nothing is not stale: that is
 *  what a restore of a deleted file looks like. */
export async function staleFiles(p: Proposal): Promise<string[]> {
  const s = await invoke<{ is_stale: boolean; stale_files: string[] }>('check_proposal_stale', { id: p.id }).catch(() => null);
  if (!s?.is_stale) return [];
  const recreated = new Set(p.changes.filter((c) => c.operation === 'edit' && (c.old_content ?? '') === '' && missing(c.file_path)).map((c) => c.file_path));
  return [...new Set(s.stale_files.filter((f) => !recreated.has(f)))];
}

export function staleText(p: Proposal, files: string[]): string {
  const them = files.length > 1 ? 'them' : 'it';
  const since = isRestore(p) ? 'since this restore was prepared' : p.source?.type === 'collaborator'
    ? `since the collaborator read ${them}` : `since the assistant read ${them}`;
  return `Changed ${since}: ${files.join(', ')}. Accepting overwrites those edits.`;
}

/** Applies a proposal (after a checkpoint when the settings ask for one);
 *  the error text when it was not applied. */
export async function acceptProposal(p: Proposal): Promise<string | null> {
  // Unsaved edits of a document the proposal changes are saved first, as
  // before a restore: the editor shows the accepted text afterwards, and
  // without the save those edits would be gone from everywhere.
  const open = doc.value?.path;
  const editsSaved = !!open && p.changes.some((c) => c.file_path === open || c.new_path === open) && hasUnsavedText();
  if (editsSaved && !(await saveDocument())) {
    return `This proposal was not applied: your unsaved edits of ${open} could not be saved first.`;
  }
  try {
    if (prefs.value?.auto_checkpoint_before_accept) {
      await invokeIfPresent('create_checkpoint', { trigger: 'pre_accept', description: `Before accepting: ${p.description}` });
    }
    // The open document follows a move of it at once, before a save can
    // write it again under the name it left.
    await withoutSaves(async () => {
      await invoke('accept_proposal', { id: p.id });
      for (const c of p.changes) if (c.operation === 'move' && c.new_path) followMovedDocument(c.file_path, c.new_path);
    });
  } catch (e) {
    return `This proposal could not be applied, and nothing was changed: ${errorText(e)}`;
  }
  notify('info', `Accepted: ${p.description}`);
  if (editsSaved) {
    const kept = prefs.value?.auto_versioning?.snapshot_on_proposal !== false ? ' The text they made is in its history.' : '';
    notify('info', `Your unsaved edits of ${open} were saved before the proposal changed it.${kept}`, 12000);
  }
  if (reviewing.value === p.id) reviewing.value = null;
  await refreshTree();
  const touched = p.changes.map((c) => c.new_path ?? c.file_path);
  if (doc.value && touched.includes(doc.value.path)) await reloadDocument();
  const display = prefs.value?.post_proposal_display ?? 'all_modified';
  const opened = p.changes.filter((c) => c.operation !== 'delete').map((c) => c.new_path ?? c.file_path);
  if (display !== 'none' && opened.length && !(doc.value && touched.includes(doc.value.path))) await openDocument(opened[0]);
  historyRevision.value++; graphRevision.value++; proposalsRevision.value++;
  return null;
}

/** Rejects a proposal with an optional reason; the error text, or null (also when the person cancelled). */
export async function rejectProposal(p: Proposal): Promise<string | null> {
  const reason = await promptDialog('Reject proposal', 'Reason (optional)', '', 'Reject');
  if (reason === null) return null;
  try {
    await invoke('reject_proposal', { id: p.id, reason: reason.trim() || null });
  } catch (e) {
    return `This proposal could not be rejected: ${errorText(e)}`;
  }
  if (reviewing.value === p.id) reviewing.value = null;
  proposalsRevision.value++;
  return null;
}

// Accepting and rejecting a proposal, and the words for its changes and its
// staleness, shared by the proposals panel and the review in the main area.
import { invoke, invokeIfPresent, errorText } from '../bridge';
import { prefs, historyRevision, graphRevision, proposalsRevision, notify, promptDialog, doc, tree, reviewing } from '../store';
import { openDocument, reloadDocument, followMovedDocument } from '../docs/opening';
import { refreshTree, findNode } from '../files/tree';
import { saveDocument, hasUnsavedText } from '../docs/closing';
import { withoutSaves } from '../docs/note_saving';
import type { Proposal, FileChange } from '../types';
import { confirmLinkLoss, replacedBy } from './proposal_checks';
import { offerTrashOfAdditions } from '../history/checkpoint_additions';
import { settleNotesBehind, readNotesBehindAgain } from '../docs/replacing';
import { acceptRequest, savedTextShown, type Reviewed } from './proposal_changes';
import { noticeAfterAccept } from './accept_notice';

import { when } from '../dates';
export { when };

/** A revert is made by Velna from what an accept kept. */
export function isRevert(p: Proposal): boolean {
  return p.source?.type === 'user' && p.source.identifier === 'revert';
}

/** A restore proposal is made by Velna from a checkpoint, not by the assistant. */
export function isRestore(p: Proposal): boolean {
  return p.source?.type === 'user' && !isRevert(p);
}

/** The checkpoint each restore proposal of this session was made from, so
 *  that its accept can offer to remove what the checkpoint did not hold. */
export const restoreCheckpoints = new Map<string, { id: string; when: string }>();

/** Who made the proposal, in words. */
export function authorOf(p: Proposal): string {
  if (isRevert(p)) return 'Velna (revert of an accepted proposal)';
  if (isRestore(p)) return 'Velna (restore from a checkpoint)';
  const sync = (p as any).sync_conflict;
  if (p.source?.type === 'collaborator' && p.source.identifier === 'sync' && sync) {
    return `the sync (another machine's text of ${sync.note}${sync.device ? `, from ${sync.device}` : ''})`;
  }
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
export async function acceptProposal(p: Proposal, reviewed?: Reviewed): Promise<string | null> {
  // Unsaved edits of a document the proposal changes are saved first, as
  // before a restore: the editor shows the accepted text afterwards, and
  // without the save those edits would be gone from everywhere.
  // Files decided one by one are not applied again: only the rest counts.
  const todo = p.changes.filter((c) => !c.resolution);
  // From the review, the undecided changes go as the review showed them.
  const undecided = p.changes.flatMap((c, i) => c.resolution ? [] : [i]);
  if (!(await confirmLinkLoss({ ...p, changes: todo }))) return null;
  const open = doc.value?.path;
  // Notes open behind with unsaved text are asked about first, each by name.
  if (!(await settleNotesBehind(replacedBy(todo), 'this proposal'))) return null;
  const editsSaved = !!open && todo.some((c) => c.file_path === open || c.new_path === open) && hasUnsavedText();
  if (editsSaved && !(await saveDocument())) {
    return `This proposal was not applied: your unsaved edits of ${open} could not be saved first.`;
  }
  if (editsSaved) await savedTextShown(p, open!, reviewed);
  const request = reviewed ? await acceptRequest(p, undecided, reviewed) : ['accept_proposal', { id: p.id }] as [string, unknown];
  if (typeof request === 'string') return request;
  try {
    // A project restore is undone in one step: the present is kept as a
    // checkpoint first, whatever the setting for other accepts.
    if (isRestore(p)) {
      const to = p.description.replace(/^Restore to /, '');
      await invoke('create_checkpoint', { trigger: 'manual', description: `Before restoring to ${to}` }).catch((e) => {
        throw `a checkpoint of the present could not be made first (${errorText(e)})`;
      });
    } else if (prefs.value?.auto_checkpoint_before_accept) {
      await invokeIfPresent('create_checkpoint', { trigger: 'pre_accept', description: `Before accepting: ${p.description}` });
    }
    // The open document follows a move of it at once, before a save can
    // write it again under the name it left.
    await withoutSaves(async () => {
      await invoke(request[0], request[1]);
      for (const c of todo) if (c.operation === 'move' && c.new_path) followMovedDocument(c.file_path, c.new_path);
    });
  } catch (e) {
    return `This proposal could not be applied, and nothing was changed: ${errorText(e)}`;
  }
  await noticeAfterAccept(p, todo, open, editsSaved, true);
  if (reviewing.value === p.id) reviewing.value = null;
  await refreshTree();
  const touched = todo.map((c) => c.new_path ?? c.file_path);
  if (doc.value && touched.includes(doc.value.path)) await reloadDocument();
  await readNotesBehindAgain((path) => touched.includes(path));
  const display = prefs.value?.post_proposal_display ?? 'all_modified';
  const opened = todo.filter((c) => c.operation !== 'delete').map((c) => c.new_path ?? c.file_path);
  if (display !== 'none' && opened.length && !(doc.value && touched.includes(doc.value.path))) await openDocument(opened[0]);
  historyRevision.value++; graphRevision.value++; proposalsRevision.value++;
  const from = restoreCheckpoints.get(p.id);
  if (from) { restoreCheckpoints.delete(p.id); await offerTrashOfAdditions(from.id, from.when); }
  return null;
}

/** Counts of a proposal's changes by kind, in words ("3 edits, 1 delete"). */
export function countsByKind(changes: FileChange[]): string {
  const names: Record<string, [string, string]> = {
    edit: ['edit', 'edits'], create: ['new file', 'new files'], delete: ['delete', 'deletes'], move: ['move', 'moves'],
  };
  const counts = new Map<string, number>();
  for (const c of changes) counts.set(c.operation, (counts.get(c.operation) ?? 0) + 1);
  return [...counts].map(([op, n]) => `${n} ${(names[op] ?? [op, op])[n === 1 ? 0 : 1]}`).join(', ');
}

/** The changes a finished proposal applied: all of them, less those
 *  rejected one by one. */
export function appliedChanges(p: Proposal): FileChange[] {
  return p.changes.filter((c) => c.resolution !== 'rejected');
}

/** What was decided of a proposal whose files were decided one by one, in
 *  words ("1 edit accepted, 1 new file rejected"); '' when none was. */
export function decidedText(p: Proposal): string {
  if (!p.changes.some((c) => c.resolution)) return '';
  const of = (r: string) => p.changes.filter((c) => c.resolution === r);
  const parts = [];
  if (of('accepted').length) parts.push(`${countsByKind(of('accepted'))} accepted`);
  if (of('rejected').length) parts.push(`${countsByKind(of('rejected'))} rejected`);
  const open = p.changes.filter((c) => !c.resolution).length;
  if (open && p.status === 'pending') parts.push(`${open} to decide`);
  return parts.join(', ');
}

/** Rejects a proposal with an optional reason; the error text, or null (also when the person cancelled). */
export async function rejectProposal(p: Proposal): Promise<string | null> {
  // Once some files are decided one by one, the rest is what is rejected.
  const rest = p.changes.some((c) => c.resolution);
  const reason = await promptDialog(rest ? 'Reject the rest' : 'Reject proposal', 'Reason (optional)', '', 'Reject');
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

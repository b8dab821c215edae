// Accepting or rejecting some files of a proposal alone, through the back
// end's commands for chosen changes (one transaction for those changes).
// A back end without them answers that the command is unknown: the review
// then hides its per-file buttons and the whole-proposal ones still work.
import { invoke, probe, errorText, isMissingCommand } from './bridge';
import { doc, historyRevision, graphRevision, proposalsRevision, promptDialog } from './store';
import { refreshTree, reloadDocument, saveDocument, hasUnsavedText, withoutSaves, followMovedDocument } from './actions';
import { confirmLinkLoss, replacedBy } from './proposal_actions';
import { settleNotesBehind, readNotesBehindAgain } from './docs/replacing';
import type { Proposal } from './types';

let available: Promise<boolean> | null = null;

/** Whether the back end accepts and rejects chosen changes (asked once). */
export function perFileAvailable(): Promise<boolean> {
  available ??= Promise.all([
    probe('accept_proposal_changes', { id: '', changes: [] }),
    probe('reject_proposal_changes', { id: '', changes: [] }),
  ]).then(([a, r]) => a && r);
  return available;
}

function forget() {
  available = Promise.resolve(false);
}

/** Applies the chosen changes of `p`; the error text, 'missing' when the
 *  back end lacks the command, or null when done (or cancelled). */
export async function acceptChanges(p: Proposal, indices: number[]): Promise<string | null | 'missing'> {
  const chosen = { ...p, changes: indices.map((i) => p.changes[i]) };
  if (!(await confirmLinkLoss(chosen))) return null;
  const open = doc.value?.path;
  const touched = chosen.changes.map((c) => c.new_path ?? c.file_path);
  if (!(await settleNotesBehind(replacedBy(chosen.changes), 'this change'))) return null;
  if (open && chosen.changes.some((c) => c.file_path === open || c.new_path === open) && hasUnsavedText() && !(await saveDocument())) {
    return `Nothing was applied: your unsaved edits of ${open} could not be saved first.`;
  }
  try {
    await withoutSaves(async () => {
      await invoke('accept_proposal_changes', { id: p.id, changes: indices });
      for (const c of chosen.changes) if (c.operation === 'move' && c.new_path) followMovedDocument(c.file_path, c.new_path);
    });
  } catch (e) {
    if (isMissingCommand(e)) { forget(); return 'missing'; }
    return `This change could not be applied, and nothing was changed: ${errorText(e)}`;
  }
  await refreshTree();
  if (doc.value && touched.includes(doc.value.path)) await reloadDocument();
  await readNotesBehindAgain((path) => touched.includes(path));
  historyRevision.value++; graphRevision.value++; proposalsRevision.value++;
  return null;
}

/** Rejects the chosen changes of `p` with an optional reason; as acceptChanges. */
export async function rejectChanges(p: Proposal, indices: number[]): Promise<string | null | 'missing'> {
  const reason = await promptDialog('Reject this change', 'Reason (optional)', '', 'Reject');
  if (reason === null) return null;
  try {
    await invoke('reject_proposal_changes', { id: p.id, changes: indices, reason: reason.trim() || null });
  } catch (e) {
    if (isMissingCommand(e)) { forget(); return 'missing'; }
    return `This change could not be rejected: ${errorText(e)}`;
  }
  proposalsRevision.value++;
  return null;
}

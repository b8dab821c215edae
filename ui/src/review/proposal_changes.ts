// Accepting or rejecting some files of a proposal alone, through the back
// end's commands for chosen changes (one transaction for those changes).
// A back end without them answers that the command is unknown: the review
// then hides its per-file buttons and the whole-proposal ones still work.
import { invoke, invokeIfPresent, probe, errorText, isMissingCommand } from '../bridge';
import { doc, prefs, historyRevision, graphRevision, proposalsRevision, promptDialog } from '../store';
import { refreshTree } from '../files/tree';
import { reloadDocument, followMovedDocument } from '../docs/opening';
import { saveDocument, hasUnsavedText } from '../docs/closing';
import { withoutSaves } from '../docs/note_saving';
import { confirmLinkLoss, replacedBy } from './proposal_checks';
import { settleNotesBehind, readNotesBehindAgain } from '../docs/replacing';
import { noticeAfterAccept } from './accept_notice';
import { reviewedChoices, type Seen, type Settled } from './review_seen';
import type { Proposal } from '../types';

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

let reviewedAvailable: Promise<boolean> | null = null;

/** Whether the back end accepts changes as the review showed them (asked once). */
export function reviewedAcceptAvailable(): Promise<boolean> {
  reviewedAvailable ??= probe('accept_reviewed_changes', { id: '', changes: [] });
  return reviewedAvailable;
}

/** What the review showed and what the person settled on, for an accept
 *  from the review. */
export type Reviewed = { seen: Map<number, Seen>; settled?: Settled };

/** The command and its arguments for accepting `indices` of `p`: as the
 *  review showed them when the back end can check that, else by position;
 *  or the reason nothing can be sent yet. */
export async function acceptRequest(p: Proposal, indices: number[], reviewed?: Reviewed): Promise<[string, unknown] | string> {
  if (!reviewed || !(await reviewedAcceptAvailable())) return ['accept_proposal_changes', { id: p.id, changes: indices }];
  const choices = reviewedChoices(p, indices, reviewed.seen, reviewed.settled);
  if (typeof choices === 'string') return choices;
  return ['accept_reviewed_changes', { id: p.id, changes: choices }];
}

/** After the person's unsaved edits of `path` were saved before an accept,
 *  the review counts the saved text as shown: the person wrote it, and the
 *  accept keeps it in the history. */
export async function savedTextShown(p: Proposal, path: string, reviewed?: Reviewed) {
  if (!reviewed) return;
  const hash = await invoke<string>('get_file_text_hash', { path }).catch(() => null);
  if (hash === null) return;
  p.changes.forEach((c, i) => { if (c.file_path === path && reviewed.seen.has(i)) reviewed.seen.set(i, { text: null, hash }); });
}

/** Applies the chosen changes of `p`; the error text, 'missing' when the
 *  back end lacks the command, or null when done (or cancelled). */
export async function acceptChanges(p: Proposal, indices: number[], reviewed?: Reviewed): Promise<string | null | 'missing'> {
  const chosen = { ...p, changes: indices.map((i) => p.changes[i]) };
  if (!(await confirmLinkLoss(chosen))) return null;
  const open = doc.value?.path;
  const touched = chosen.changes.map((c) => c.new_path ?? c.file_path);
  if (!(await settleNotesBehind(replacedBy(chosen.changes), 'this change'))) return null;
  const editsSaved = !!open && chosen.changes.some((c) => c.file_path === open || c.new_path === open) && hasUnsavedText();
  if (editsSaved && !(await saveDocument())) {
    return `Nothing was applied: your unsaved edits of ${open} could not be saved first.`;
  }
  if (editsSaved) await savedTextShown(p, open!, reviewed);
  const request = await acceptRequest(p, indices, reviewed);
  if (typeof request === 'string') return request;
  try {
    if (prefs.value?.auto_checkpoint_before_accept) {
      await invokeIfPresent('create_checkpoint', { trigger: 'pre_accept', description: `Before accepting: ${p.description}` }).catch((e) => {
        throw `a checkpoint could not be made first (${errorText(e)})`;
      });
    }
    await withoutSaves(async () => {
      await invoke(request[0], request[1]);
      for (const c of chosen.changes) if (c.operation === 'move' && c.new_path) followMovedDocument(c.file_path, c.new_path);
    });
  } catch (e) {
    if (isMissingCommand(e)) { forget(); return 'missing'; }
    return `This change could not be applied, and nothing was changed: ${errorText(e)}`;
  }
  await noticeAfterAccept(p, chosen.changes, open, editsSaved, false);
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

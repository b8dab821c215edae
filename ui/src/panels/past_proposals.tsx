// The proposals no longer pending, newest first: their status, date and
// rejection reason, and for an accepted one a revert in one step (its
// changes undone as one transaction from the texts the accept kept), shown
// for review before it runs.
import { useEffect, useState } from 'preact/hooks';
import { invoke, errorText } from '../bridge';
import { proposalsRevision, historyRevision, graphRevision, confirmDialog, notify, doc } from '../store';
import { refreshTree } from '../files/tree';
import { reloadDocument, followMovedDocument } from '../docs/opening';
import { saveDocument, hasUnsavedText } from '../docs/closing';
import { withoutSaves } from '../docs/note_saving';
import { when, countsByKind, authorOf, appliedChanges, decidedText } from '../review/proposal_actions';
import { replacedBy } from '../review/proposal_checks';
import { previewRevert, revertLines, revertPaths, type RevertPreview } from '../review/revert_preview';
import { settleNotesBehind, readNotesBehindAgain } from '../docs/replacing';
import { MiddlePath } from '../middle_path';
import { pastShown } from '../review/past_review';
import type { Proposal } from '../types';

const statusNames: Record<string, string> = { accepted: 'Accepted', rejected: 'Rejected', withdrawn: 'Withdrawn' };
const shownAtFirst = 20;

/** Reverts an accepted proposal once the person has seen what it will
 *  write, move and delete (as Velna planned it from its own record of the
 *  accept, never from the proposals file); the error text, or null when
 *  done or cancelled. */
async function revert(p: Proposal): Promise<string | null> {
  let plan: RevertPreview;
  try {
    plan = await previewRevert(p.id);
  } catch (e) {
    return errorText(e);
  }
  // Changes rejected one by one were never applied: nothing of them is undone.
  const n = revertPaths(plan).length - plan.move.length;
  const what = `${n === 1 ? 'Its file goes' : `Its ${n} files go`} back as they were before it was accepted, as one change. Texts written since are kept in their history.`;
  const text = `Undo “${p.description || 'Proposed change'}” (${countsByKind(appliedChanges(p))})? ${what}`;
  if (!(await confirmDialog('Revert proposal', text, 'Revert', false, revertLines(plan)))) return null;
  const open = doc.value?.path;
  const paths = revertPaths(plan);
  const touches = (path?: string | null) => !!path && paths.includes(path);
  // A revert writes back the texts before the accept: moves go back the other way.
  const undone = appliedChanges(p).map((c) => (c.operation === 'move' ? { ...c, file_path: c.new_path ?? c.file_path, new_path: c.file_path } : c));
  if (!(await settleNotesBehind(replacedBy(undone), 'the revert'))) return null;
  if (touches(open) && hasUnsavedText() && !(await saveDocument())) return `Nothing was reverted: your unsaved edits of ${open} could not be saved first.`;
  try {
    await withoutSaves(async () => {
      await invoke('revert_proposal', { id: p.id });
      // A move is undone by moving back: the open note follows.
      for (const m of plan.move) followMovedDocument(m.from, m.to);
    });
  } catch (e) {
    return errorText(e);
  }
  await refreshTree();
  if (touches(doc.value?.path)) await reloadDocument();
  await readNotesBehindAgain((path) => touches(path));
  historyRevision.value++; graphRevision.value++; proposalsRevision.value++;
  notify('info', `Reverted: ${p.description || 'Proposed change'}`);
  return null;
}

function PastEntry({ p, revertedBy }: { p: Proposal; revertedBy?: Proposal }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const status = statusNames[p.status] ?? p.status;
  return (
    <li class={`past-proposal status-${p.status}`} data-id={p.id}>
      <div class="past-title"><strong title={p.description}>{p.description || 'Proposed change'}</strong></div>
      <div class="muted small">
        <span class="past-status">{status}</span> · {when(p.timestamp)} · <span class="counts">{decidedText(p) || countsByKind(p.changes)}</span>
        {p.source?.type !== 'ai' && <> · {authorOf(p)}</>}
      </div>
      {p.rejection_reason && <div class="small rejection-reason">Reason: {p.rejection_reason}</div>}
      {p.changes.filter((c) => c.resolution === 'rejected' && c.rejection_reason && c.rejection_reason !== p.rejection_reason)
        .map((c) => <div class="small rejection-reason">Reason for <MiddlePath path={c.file_path} />: {c.rejection_reason}</div>)}
      {revertedBy && <div class="small muted">Reverted {when(revertedBy.timestamp)}</div>}
      <div class="actions">
        <button class="ghost small" onClick={() => { pastShown.value = p.id; }} title="Open its changes, read only">Show changes</button>
        {p.status === 'accepted' && !revertedBy && <>
          <button class="ghost small" disabled={busy} onClick={async () => {
            setBusy(true); setError('');
            const failure = await revert(p);
            setBusy(false);
            if (failure) setError(failure);
          }}>{busy ? 'Reverting…' : 'Revert…'}</button>
        </>}
      </div>
      {error && <p class="error-inline" role="alert">{error}</p>}
    </li>
  );
}

export function PastProposals() {
  const [list, setList] = useState<Proposal[] | null>(null);
  const [shown, setShown] = useState(shownAtFirst);
  const [open, setOpen] = useState(false);
  const [error, setError] = useState('');
  useEffect(() => {
    if (!open) return;
    invoke<Proposal[]>('get_all_proposals').then((all) => { setList(all); setError(''); },
      (e) => setError(`The past proposals could not be read: ${errorText(e)}`));
  }, [open, proposalsRevision.value]);
  const past = (list ?? []).filter((p) => p.status !== 'pending').sort((a, b) => b.timestamp.localeCompare(a.timestamp));
  const reverts = new Map<string, Proposal>();
  for (const p of list ?? []) if (p.reverts && p.status === 'accepted') reverts.set(p.reverts, p);
  return (
    <details class="past-proposals" open={open} onToggle={(e) => setOpen((e.target as HTMLDetailsElement).open)}>
      <summary>Past proposals{list ? ` (${past.length})` : ''}</summary>
      {error && <p class="error-inline" role="alert">{error}</p>}
      {list && past.length === 0 && <p class="muted small">None yet.</p>}
      <ul class="past-list">{past.slice(0, shown).map((p) => <PastEntry key={p.id} p={p} revertedBy={reverts.get(p.id)} />)}</ul>
      {past.length > shown && <button class="ghost small" onClick={() => setShown(shown + shownAtFirst)}>Show more ({past.length - shown} not shown)</button>}
    </details>
  );
}

// The review of one proposal in the main area: what it is, who made it,
// whether its files changed since, and a full-width diff per file; accept
// and reject with progress while the work runs.
import { useEffect, useState } from 'preact/hooks';
import { invoke, errorText } from './bridge';
import { reviewing, proposalsRevision, prefs } from './store';
import { savePrefs } from './actions';
import { DiffView } from './diffview';
import { when, authorOf, changeLabel, staleFiles, staleText, acceptProposal, rejectProposal } from './proposal_actions';
import type { Proposal, FileChange } from './types';

function ChangeDiff({ change, proposalText }: { change: FileChange; proposalText: string }) {
  const [current, setCurrent] = useState<string | null>(null);
  const [open, setOpen] = useState(true);
  useEffect(() => {
    if (change.operation !== 'create' && change.old_content == null) {
      invoke<string>('read_file', { path: change.file_path }).then(setCurrent).catch(() => setCurrent(''));
    }
  }, [change]);
  const before = change.operation === 'create' ? '' : change.old_content ?? current ?? '';
  const after = change.operation === 'delete' ? '' : change.new_content ?? before;
  return (
    <section class="review-file" aria-label={change.file_path}>
      <h3>
        <button class="ghost small" aria-expanded={open} onClick={() => setOpen(!open)} title={open ? 'Fold' : 'Unfold'}>{open ? '▾' : '▸'}</button>
        <span class={`op op-${change.operation}`}>{changeLabel(change)}</span> <code>{change.file_path}</code>
        {change.new_path && <> → <code>{change.new_path}</code></>}
      </h3>
      {change.description && change.description !== proposalText && <p class="muted">{change.description}</p>}
      {open && change.operation !== 'move' && <DiffView before={before} after={after} />}
    </section>
  );
}

export function ProposalReview({ id }: { id: string }) {
  const [p, setP] = useState<Proposal | null>(null);
  const [stale, setStale] = useState<string[]>([]);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState<'accept' | 'reject' | null>(null);

  useEffect(() => {
    let live = true;
    setError('');
    invoke<Proposal | null>('get_proposal', { id }).then(async (found) => {
      if (!live) return;
      if (!found || found.status !== 'pending') { reviewing.value = null; return; }
      setP(found);
      setStale(await staleFiles(found));
    }).catch((e) => setError(`The proposal could not be read: ${errorText(e)}`));
    return () => { live = false; };
  }, [id, proposalsRevision.value]);

  async function run(kind: 'accept' | 'reject') {
    if (!p) return;
    setBusy(kind); setError('');
    const failure = await (kind === 'accept' ? acceptProposal(p) : rejectProposal(p));
    setBusy(null);
    if (failure) setError(failure);
  }
  const split = prefs.value?.default_diff_view_mode === 'split';
  return (
    <section class="review" aria-label="Proposal review">
      <header class="review-header">
        <div class="review-title">
          <h2>{p?.description || 'Proposed change'}</h2>
          {p && <div class="muted small">From {authorOf(p)} · {when(p.timestamp)} · {p.changes.length} change(s)</div>}
        </div>
        <button class="ghost" onClick={() => savePrefs({ default_diff_view_mode: split ? 'inline' : 'split' })}
          title="Show the changes side by side or in one column">{split ? 'One column' : 'Side by side'}</button>
        <button class="primary" disabled={!p || busy !== null} onClick={() => run('accept')}>Accept</button>
        <button disabled={!p || busy !== null} onClick={() => run('reject')}>Reject</button>
        <button class="ghost" onClick={() => { reviewing.value = null; }} title="Back to the document">Close</button>
      </header>
      {busy === 'accept' && (
        <div class="review-progress" role="status">
          <progress aria-label="Applying the proposal" /> Applying {p?.changes.length ?? 0} change(s)…
        </div>
      )}
      {error && <p class="error-inline" role="alert">{error}</p>}
      {p && stale.length > 0 && <p class="warning-inline" role="alert">{staleText(p, stale)}</p>}
      <div class="review-body">
        {!p && !error && <p class="muted">Reading the proposal…</p>}
        {p?.changes.map((c) => <ChangeDiff change={c} proposalText={p.description} />)}
      </div>
    </section>
  );
}

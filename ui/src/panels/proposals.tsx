// The proposals panel: the assistant's pending proposals, each with its files
// and a staleness warning, to review in the main area, accept or reject.
// Polled while the window has focus.
import { useEffect, useState } from 'preact/hooks';
import { invoke, invokeIfPresent, errorText } from '../bridge';
import { proposalsRevision, pendingCount, reviewing } from '../store';
import { when, changeLabel, staleFiles, staleText, acceptProposal, rejectProposal, countsByKind, decidedText } from '../review/proposal_actions';
import { PastProposals } from './past_proposals';
import { SyncConflictList } from './sync_conflicts';
import { MiddlePath } from '../middle_path';
import type { Proposal } from '../types';

function ProposalCard({ p, stale, onDone }: { p: Proposal; stale: string[]; onDone: () => void }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  async function run(action: (p: Proposal) => Promise<string | null>) {
    setBusy(true); setError('');
    const failure = await action(p);
    setBusy(false);
    if (failure) setError(failure); else onDone();
  }
  const open = reviewing.value === p.id;
  // Once some files are decided, the buttons decide the rest.
  const rest = p.changes.some((c) => c.resolution);
  return (
    <article class={`proposal${open ? ' reviewing' : ''}`} data-id={p.id} aria-label={p.description}>
      <header>
        <button class="link proposal-title" onClick={() => { reviewing.value = p.id; }} title="Review the changes in the main area">
          {p.description || 'Proposed change'}</button>
        <div class="muted small">{when(p.timestamp)} · <span class="counts">{countsByKind(p.changes)}</span>
          {decidedText(p) && <> · <span class="decided">{decidedText(p)}</span></>}</div>
      </header>
      {stale.length > 0 && <p class="warning-inline" role="alert">{staleText(p, stale)}</p>}
      <ul class="change-list small">
        {p.changes.slice(0, 6).map((c) => (
          <li><span class={`op op-${c.operation}`}>{changeLabel(c)}</span> <MiddlePath path={c.file_path} />{c.new_path && <> → <MiddlePath path={c.new_path} /></>}</li>
        ))}
        {p.changes.length > 6 && <li class="muted">… and {p.changes.length - 6} more</li>}
      </ul>
      {error && <p class="error-inline" role="alert">{error}</p>}
      <div class="actions">
        <button disabled={busy || open} onClick={() => { reviewing.value = p.id; }}>Review</button>
        <button class="primary" disabled={busy} onClick={() => run(acceptProposal)}>{busy ? 'Applying…' : rest ? 'Accept the rest' : 'Accept'}</button>
        <button disabled={busy} onClick={() => run(rejectProposal)}>{rest ? 'Reject the rest' : 'Reject'}</button>
      </div>
      {busy && <progress class="busy-bar" aria-label="Applying the proposal" />}
    </article>
  );
}

export function ProposalsPanel() {
  const [list, setList] = useState<Proposal[] | null>(null);
  const [stale, setStale] = useState<Record<string, string[]>>({});
  const [stats, setStats] = useState<any>(null);
  const [error, setError] = useState('');

  async function load() {
    try {
      const pending = await invoke<Proposal[]>('get_pending_proposals');
      pending.sort((a, b) => a.timestamp.localeCompare(b.timestamp));
      setList(pending);
      pendingCount.value = pending.length;
      if (reviewing.value && !pending.some((p) => p.id === reviewing.value)) reviewing.value = null;
      setError('');
      const marks: Record<string, string[]> = {};
      for (const p of pending) marks[p.id] = await staleFiles(p);
      setStale(marks);
      invokeIfPresent('get_proposal_stats').then(setStats).catch(() => {});
    } catch (e) {
      setError(`The proposals could not be read: ${errorText(e)}`);
    }
  }

  useEffect(() => {
    load();
    const timer = setInterval(() => { if (document.hasFocus()) load(); }, 3000);
    window.addEventListener('focus', load);
    return () => { clearInterval(timer); window.removeEventListener('focus', load); };
  }, [proposalsRevision.value]);

  return (
    <div class="proposals-panel">
      {error && <p class="error-inline" role="alert">{error}</p>}
      <SyncConflictList />
      {list && list.length === 0 && <p class="muted pad">No proposals are waiting. Changes the assistant proposes appear here.</p>}
      {(list ?? []).map((p) => <ProposalCard key={p.id} p={p} stale={stale[p.id] ?? []} onDone={load} />)}
      {stats && <p class="muted small">{stats.pending_count} pending · {stats.total_count} in all</p>}
      <PastProposals />
    </div>
  );
}

// The proposals panel: the assistant's pending proposals with their changes
// as diffs, stale ones marked, accept (after a checkpoint when asked for) and
// reject with a reason. Polled while the window has focus.
import { useEffect, useState } from 'preact/hooks';
import { invoke, invokeIfPresent, errorText } from '../bridge';
import { DiffView } from '../diffview';
import { prefs, proposalsRevision, historyRevision, graphRevision, pendingCount, notify, promptDialog, doc } from '../store';
import { openDocument, refreshTree, reloadDocument } from '../actions';
import type { Proposal, FileChange } from '../types';

function when(ts: string) {
  const d = new Date(ts);
  return isNaN(d.getTime()) ? ts : d.toLocaleString();
}

function ChangeView({ change, proposalText }: { change: FileChange; proposalText: string }) {
  const [current, setCurrent] = useState<string | null>(null);
  useEffect(() => {
    if (change.operation === 'edit' && change.old_content == null) {
      invoke<string>('read_file', { path: change.file_path }).then(setCurrent).catch(() => setCurrent(''));
    }
  }, [change]);
  const label = { create: 'New file', edit: 'Edit', delete: 'Delete', move: 'Move' }[change.operation] ?? change.operation;
  const before = change.operation === 'create' ? '' : change.old_content ?? current ?? '';
  const after = change.operation === 'delete' ? '' : change.new_content ?? before;
  return (
    <div class="change">
      <div class="change-head"><span class={`op op-${change.operation}`}>{label}</span> <code>{change.file_path}</code>
        {change.new_path && <> → <code>{change.new_path}</code></>}</div>
      {change.description && change.description !== proposalText && <p class="muted">{change.description}</p>}
      {change.operation !== 'move' && <DiffView before={before} after={after} />}
    </div>
  );
}

function ProposalCard({ p, stale, onDone }: { p: Proposal; stale: string[] | null; onDone: () => void }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  async function accept() {
    setBusy(true); setError('');
    try {
      if (prefs.value?.auto_checkpoint_before_accept) {
        await invokeIfPresent('create_checkpoint', { trigger: 'pre_accept', description: `Before accepting: ${p.description}` });
      }
      await invoke('accept_proposal', { id: p.id });
    } catch (e) {
      setError(`This proposal could not be applied, and nothing was changed: ${errorText(e)}`);
      setBusy(false);
      return;
    }
    notify('info', `Accepted: ${p.description}`);
    await refreshTree();
    const touched = p.changes.map((c) => c.new_path ?? c.file_path);
    if (doc.value && touched.includes(doc.value.path)) await reloadDocument();
    const display = prefs.value?.post_proposal_display ?? 'all_modified';
    const opened = p.changes.filter((c) => c.operation !== 'delete').map((c) => c.new_path ?? c.file_path);
    if (display !== 'none' && opened.length && !(doc.value && touched.includes(doc.value.path))) await openDocument(opened[0]);
    historyRevision.value++; graphRevision.value++;
    onDone();
  }
  async function reject() {
    const reason = await promptDialog('Reject proposal', 'Reason (optional)', '', 'Reject');
    if (reason === null) return;
    setBusy(true); setError('');
    try {
      await invoke('reject_proposal', { id: p.id, reason: reason.trim() || null });
      onDone();
    } catch (e) {
      setError(`This proposal could not be rejected: ${errorText(e)}`);
      setBusy(false);
    }
  }
  return (
    <article class="proposal" data-id={p.id} aria-label={p.description}>
      <header>
        <strong>{p.description || 'Proposed change'}</strong>
        <div class="muted small">{when(p.timestamp)} · {p.changes.length} change(s)</div>
      </header>
      {stale && stale.length > 0 && (
        <p class="warning-inline" role="alert">Stale: {stale.join(', ')} changed since the assistant read {stale.length > 1 ? 'them' : 'it'}. Accepting would overwrite those edits.</p>
      )}
      {p.changes.map((c) => <ChangeView change={c} proposalText={p.description} />)}
      {error && <p class="error-inline" role="alert">{error}</p>}
      <div class="actions">
        <button class="primary" disabled={busy} onClick={accept}>Accept</button>
        <button disabled={busy} onClick={reject}>Reject</button>
      </div>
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
      setError('');
      const marks: Record<string, string[]> = {};
      for (const p of pending) {
        try { const s = await invoke('check_proposal_stale', { id: p.id }); if (s?.is_stale) marks[p.id] = s.stale_files; } catch { /* shown on accept */ }
      }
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
      {list && list.length === 0 && <p class="muted pad">No proposals are waiting. Changes the assistant proposes appear here.</p>}
      {(list ?? []).map((p) => <ProposalCard key={p.id} p={p} stale={stale[p.id] ?? null} onDone={load} />)}
      {stats && <p class="muted small">{stats.pending_count} pending · {stats.total_count} in all</p>}
    </div>
  );
}

// A past proposal opened read-only in the main area: what each of its files
// was to become (the text the assistant read against its text), and what
// was decided of each file. Nothing here changes a file.
import { useEffect, useState } from 'preact/hooks';
import { signal } from '@preact/signals';
import { invoke, errorText } from '../bridge';
import { reviewing } from '../store';
import { DiffView } from '../diffview';
import { MiddlePath } from '../middle_path';
import { when, authorOf, countsByKind, decidedText, changeLabel } from './proposal_actions';
import type { Proposal } from '../types';

/** The past proposal shown, by its id; none when no past proposal is open. */
export const pastShown = signal<string | null>(null);

const statusNames: Record<string, string> = { accepted: 'Accepted', rejected: 'Rejected', withdrawn: 'Withdrawn' };

export function PastProposalView({ id }: { id: string }) {
  const [p, setP] = useState<Proposal | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    let live = true;
    invoke<Proposal | null>('get_proposal', { id }).then((found) => { if (live) { setP(found); if (!found) setError('This proposal is no longer kept.'); } },
      (e) => live && setError(`The proposal could not be read: ${errorText(e)}`));
    return () => { live = false; };
  }, [id]);
  // A review opened meanwhile takes the main area.
  useEffect(() => { if (reviewing.value) pastShown.value = null; }, [reviewing.value]);
  return (
    <section class="review past-review" aria-label="Past proposal">
      <header class="review-header">
        <div class="review-title">
          <h2 title={p?.description}>{p?.description || 'Proposed change'}</h2>
          {p && <div class="muted small">{statusNames[p.status] ?? p.status} · from {authorOf(p)} · {when(p.timestamp)} · {decidedText(p) || countsByKind(p.changes)}</div>}
        </div>
        <span class="muted small">Read only</span>
        <button class="ghost" onClick={() => { pastShown.value = null; }} title="Back to the document">Close</button>
      </header>
      {error && <p class="error-inline" role="alert">{error}</p>}
      <div class="review-body">
        {p?.changes.map((c) => <section class={`review-file${c.resolution ? ` resolved ${c.resolution}` : ''}`} aria-label={c.file_path}>
          <h3>
            <span class={`op op-${c.operation}`}>{changeLabel(c)}</span> <MiddlePath path={c.file_path} />
            {c.new_path && <> → <MiddlePath path={c.new_path} /></>}
            <span class="spacer" />
            {c.resolution && <span class={`resolution ${c.resolution}`}>{c.resolution === 'accepted' ? 'Accepted' : 'Rejected'}</span>}
          </h3>
          {c.description && c.description !== p.description && <p class="muted">{c.description}</p>}
          {c.operation !== 'move' && <DiffView before={c.old_content ?? ''} after={c.operation === 'delete' ? '' : c.new_content ?? ''} />}
        </section>)}
      </div>
    </section>
  );
}

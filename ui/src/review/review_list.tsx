// The list of a review's files at its top: each file's kind, the lines
// Accept adds and removes, whether it is decided and whether the person
// marked it viewed; filters by kind, and a click brings the file up.
import { useState } from 'preact/hooks';
import type { Signal } from '@preact/signals';
import { changeLabel } from './proposal_actions';
import { MiddlePath } from '../middle_path';
import type { Proposal } from '../types';

/** Lines Accept adds and removes in one file. */
export type LineCounts = { add: number; del: number };

const kinds: [string, string][] = [['edit', 'Edits'], ['create', 'New files'], ['move', 'Moves'], ['delete', 'Deletes']];

export function ReviewFileList({ p, counts, viewed, onViewed, onJump }: {
  p: Proposal; counts: Signal<Record<number, LineCounts>>; viewed: Set<number>;
  onViewed: (i: number, on: boolean) => void; onJump: (i: number) => void;
}) {
  const [kind, setKind] = useState<string | null>(null);
  const [open, setOpen] = useState(true);
  const present = kinds.filter(([k]) => p.changes.some((c) => c.operation === k));
  const shown = p.changes.map((c, i) => [c, i] as const).filter(([c]) => !kind || c.operation === kind);
  const all = counts.value;
  const seen = p.changes.filter((_, i) => viewed.has(i)).length;
  return (
    <nav class="review-list" aria-label="Files of the proposal">
      <div class="review-list-bar small">
        <button class="ghost small" aria-expanded={open} onClick={() => setOpen(!open)}>{open ? '▾' : '▸'} {p.changes.length} file{p.changes.length === 1 ? '' : 's'}</button>
        <span class="muted">{seen} viewed</span>
        {present.length > 1 && <span class="review-list-filters" role="group" aria-label="Show">
          <button class="small" aria-pressed={kind === null} onClick={() => setKind(null)}>All</button>
          {present.map(([k, label]) => <button class="small" aria-pressed={kind === k} onClick={() => setKind(kind === k ? null : k)}>
            {label} ({p.changes.filter((c) => c.operation === k).length})</button>)}
        </span>}
      </div>
      {open && <ul class="review-list-rows small">
        {shown.map(([c, i]) => {
          const n = all[i];
          return <li class={`review-list-row${c.resolution ? ` ${c.resolution}` : ''}${viewed.has(i) ? ' viewed' : ''}`} data-index={i}>
            <input type="checkbox" checked={viewed.has(i)} onChange={(e) => onViewed(i, (e.target as HTMLInputElement).checked)}
              title="Viewed" aria-label={`Viewed ${c.file_path}`} />
            <span class={`op op-${c.operation}`}>{changeLabel(c)}</span>
            <button class="ghost small review-list-jump" onClick={() => onJump(i)} title="Show this file">
              <MiddlePath path={c.new_path ? `${c.file_path} → ${c.new_path}` : c.file_path} />
            </button>
            <span class="line-counts">{n ? <><span class="add">+{n.add}</span> <span class="del">−{n.del}</span></> : <span class="muted">…</span>}</span>
            <span class="decided muted">{c.resolution === 'accepted' ? 'Accepted' : c.resolution === 'rejected' ? 'Rejected' : 'To decide'}</span>
          </li>;
        })}
      </ul>}
    </nav>
  );
}

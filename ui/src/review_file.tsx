// One file of a proposal's review: what is on disk now against what Accept
// will write, and, when the file changed since the assistant read it, the
// change the assistant meant (its old text against its new) and the lines of
// the current text that Accept drops. Each file can be accepted or rejected
// alone when the back end offers it.
import { useEffect, useState } from 'preact/hooks';
import { diffLines } from 'diff';
import { invoke } from './bridge';
import { DiffView } from './diffview';
import { changeLabel } from './proposal_actions';
import { MiddlePath } from './middle_path';
import type { FileChange } from './types';

function fold(text: string): string {
  return text.replace(/\r\n/g, '\n');
}

function linesOf(text: string): string[] {
  return text === '' ? [] : text.replace(/\n$/, '').split('\n');
}

export type DroppedLine = { line: number; text: string };

/** The lines of `current` that are not in the text the assistant read
 *  (`read`) and not in what Accept writes (`written`): the lines Accept
 *  drops that the assistant never saw. Numbered from 1 in `current`. */
export function droppedLines(read: string, current: string, written: string): DroppedLine[] {
  const kept = new Set(linesOf(written));
  const out: DroppedLine[] = [];
  let line = 0;
  for (const part of diffLines(read, current, { timeout: 250 }) ?? [{ value: current, added: true, removed: false, count: 0 }]) {
    if (part.removed) continue;
    for (const text of linesOf(part.value)) {
      line++;
      if (part.added && text.trim() !== '' && !kept.has(text)) out.push({ line, text });
    }
  }
  return out;
}

/** Dropped lines listed at most, so a rewritten note never fills the review. */
const droppedShown = 20;

export function ReviewFile({ change, proposalText, perFile, onAccept, onReject, busy }: {
  change: FileChange; proposalText: string; perFile: boolean; busy: boolean;
  onAccept: () => void; onReject: () => void;
}) {
  // The file's text on disk now; '' when nothing is there; null while read.
  const [current, setCurrent] = useState<string | null>(null);
  const [open, setOpen] = useState(!change.resolution);
  // A file decided while the review is open folds away like one decided before.
  useEffect(() => { if (change.resolution) setOpen(false); }, [change.resolution]);
  useEffect(() => {
    let live = true;
    setCurrent(null);
    invoke<string>('read_file', { path: change.file_path }).then((t) => live && setCurrent(t), () => live && setCurrent(''));
    return () => { live = false; };
  }, [change]);
  const now = current ?? '';
  const written = change.operation === 'delete' ? '' : change.operation === 'move' ? now : change.new_content ?? now;
  const read = change.old_content;
  // A decided change is not applied again: what its file holds now is no warning.
  const stale = !change.resolution && current !== null && read != null && change.operation !== 'create' && fold(read) !== fold(now);
  const dropped = stale ? droppedLines(fold(read!), fold(now), fold(written)) : [];
  return (
    <section class={`review-file${change.resolution ? ` resolved ${change.resolution}` : ''}`} aria-label={change.file_path} tabIndex={-1}
      data-stale={stale ? 'true' : undefined}>
      <h3>
        <button class="ghost small" aria-expanded={open} onClick={() => setOpen(!open)} title={open ? 'Fold' : 'Unfold'}>{open ? '▾' : '▸'}</button>
        <span class={`op op-${change.operation}`}>{changeLabel(change)}</span> <MiddlePath path={change.file_path} />
        {change.new_path && <> → <MiddlePath path={change.new_path} /></>}
        <span class="spacer" />
        {change.resolution && <span class={`resolution ${change.resolution}`}>{change.resolution === 'accepted' ? 'Accepted' : 'Rejected'}</span>}
        {perFile && !change.resolution && <>
          <button class="small" disabled={busy} onClick={onAccept} title="Apply this file's change alone">Accept file</button>
          <button class="small" disabled={busy} onClick={onReject} title="Leave this file as it is">Reject file</button>
        </>}
      </h3>
      {change.description && change.description !== proposalText && <p class="muted">{change.description}</p>}
      {change.resolution === 'rejected' && change.rejection_reason && <p class="muted rejection-reason">Rejected: {change.rejection_reason}</p>}
      {open && current === null && <p class="muted">Reading…</p>}
      {open && current !== null && change.operation !== 'move' && <>
        {stale && <p class="muted small review-caption">The file now → what Accept writes:</p>}
        <DiffView before={now} after={written} />
      </>}
      {open && stale && <div class="review-stale">
        {dropped.length > 0 && <div class="warning-inline dropped-lines" role="note">
          <p>Accept drops {dropped.length} line{dropped.length === 1 ? '' : 's'} of the current text that the assistant did not see:</p>
          <ul class="small">
            {dropped.slice(0, droppedShown).map((d) => <li><span class="muted">line {d.line}</span> <code>{d.text}</code></li>)}
            {dropped.length > droppedShown && <li class="muted">… and {dropped.length - droppedShown} more</li>}
          </ul>
        </div>}
        {change.operation !== 'move' && change.operation !== 'delete' && <>
          <p class="muted small review-caption">What the assistant meant to change (the text it read → its text):</p>
          <div class="intended"><DiffView before={fold(read!)} after={written} /></div>
        </>}
      </div>}
    </section>
  );
}

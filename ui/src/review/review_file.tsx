// One file of a proposal's review: what is on disk now against what Accept
// will write, and, when the file changed since the assistant read it, the
// change the assistant meant (its old text against its new) and the lines of
// the current text that Accept drops. Each file can be accepted or rejected
// alone when the back end offers it.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { diffLines } from 'diff';
import { invoke } from '../bridge';
import { DiffView } from '../diffview';
import { changeLabel } from './proposal_actions';
import { MiddlePath } from '../middle_path';
import { textHash } from '../text_hash';
import { goneSinceRead, goneText, type Seen } from './review_seen';
import { segmentsOf, settledText, partCount, firstLine, type PartChoice } from './review_parts';
import { ProposedTextEditor } from './review_editor';
import type { LineCounts } from './review_list';
import type { FileChange } from '../types';

function fold(text: string): string {
  return text.replace(/\r\n/g, '\n');
}

function linesOf(text: string): string[] {
  return text === '' ? [] : text.replace(/\n$/, '').split('\n');
}

export type DroppedLine = { line: number; text: string };

/** The positions (from 1) of one text's lines that a line diff from it to
 *  `other` removes (`side` 'removed') or of `other`'s lines it adds ('added');
 *  null when the diff took too long. */
function changedLines(from: string, other: string, side: 'removed' | 'added' | 'kept'): Set<number> | null {
  const parts = diffLines(from, other, { timeout: 250 });
  if (!parts) return null;
  const out = new Set<number>();
  let a = 0, b = 0;  // lines passed in `from` and in `other`
  for (const part of parts) {
    for (const _ of linesOf(part.value)) {
      if (part.added) { b++; if (side === 'added') out.add(b); }
      else if (part.removed) { a++; if (side === 'removed') out.add(a); }
      else { a++; b++; if (side === 'kept') out.add(a); }
    }
  }
  return out;
}

/** The lines of `current` that were put there after the assistant read the
 *  file (`read`) and that Accept, writing `written`, removes: found by
 *  position, so a second copy of a line is counted too. Numbered from 1 in
 *  `current`. Every new line when a diff takes too long. */
export function droppedLines(read: string, current: string, written: string): DroppedLine[] {
  const lines = linesOf(current);
  const added = changedLines(read, current, 'added');
  const removed = changedLines(current, written, 'removed');
  return lines.flatMap((text, k) => text.trim() !== '' && (added?.has(k + 1) ?? true) && (removed?.has(k + 1) ?? true)
    ? [{ line: k + 1, text }] : []);
}

/** The lines of the text the assistant read that were deleted since and that
 *  Accept writes back, by position; numbered from 1 in `read`. */
export function putBackLines(read: string, current: string, written: string): DroppedLine[] {
  const deleted = changedLines(read, current, 'removed');
  const kept = changedLines(read, written, 'kept');
  if (!deleted || !kept) return [];
  return linesOf(read).flatMap((text, k) => text.trim() !== '' && deleted.has(k + 1) && kept.has(k + 1) ? [{ line: k + 1, text }] : []);
}

/** The lines a diff from `before` to `after` adds and removes (each
 *  stretch counted whole when the diff takes too long). */
function lineCounts(before: string, after: string): LineCounts {
  if (before === after) return { add: 0, del: 0 };
  const parts = diffLines(before, after, { timeout: 250 });
  if (!parts) return { add: linesOf(after).length, del: linesOf(before).length };
  let add = 0, del = 0;
  for (const part of parts) {
    if (part.added) add += linesOf(part.value).length;
    else if (part.removed) del += linesOf(part.value).length;
  }
  return { add, del };
}

/** Dropped lines listed at most, so a rewritten note never fills the review. */
const droppedShown = 20;

export function ReviewFile({ change, index, revision, proposalText, perFile, onAccept, onReject, onRecreate, onSeen, onSettled, onCounts, busy }: {
  change: FileChange; index: number; revision: number; proposalText: string; perFile: boolean; busy: boolean;
  onAccept: () => void; onReject: () => void; onRecreate: () => void; onSeen: (index: number, seen: Seen | null) => void;
  onSettled: (index: number, text: string | undefined) => void; onCounts: (index: number, counts: LineCounts) => void;
}) {
  // The file's text on disk now; '' when nothing is there; null while read.
  const [current, setCurrent] = useState<string | null>(null);
  const [absent, setAbsent] = useState(false);
  // The person's choice for each part of an edit, and their own text.
  const [choices, setChoices] = useState<PartChoice[]>([]);
  const [edited, setEdited] = useState<string | null>(null);
  const [editing, setEditing] = useState(false);
  // A move's target that is there: the note the move replaces, and its text.
  const [over, setOver] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    setOver(null);
    if (change.operation === 'move' && change.new_path) {
      invoke<string>('read_file', { path: change.new_path }).then((t) => live && setOver(t), () => {});
    }
    return () => { live = false; };
  }, [change, revision]);
  const [open, setOpen] = useState(!change.resolution);
  // A file decided while the review is open folds away like one decided before.
  useEffect(() => { if (change.resolution) setOpen(false); }, [change.resolution]);
  useEffect(() => {
    let live = true;
    // Until the new text is shown, an accept has nothing it may send for it.
    onSeen(index, null);
    invoke<string>('read_file', { path: change.file_path }).then(async (t) => {
      const hash = await textHash(t);
      if (!live) return;
      // The parts are those of the text shown: choices made on another text go.
      setAbsent(false); setCurrent(t); setChoices([]);
      if (hash !== null) onSeen(index, { text: t, hash });
    }, () => {
      if (!live) return;
      setAbsent(true); setCurrent('');
      onSeen(index, { text: null, hash: '' });
    });
    return () => { live = false; };
  }, [change, revision]);
  const now = current ?? '';
  const proposed = change.operation === 'delete' ? '' : change.operation === 'move' ? now : change.new_content ?? now;
  const read = change.old_content;
  const gone = !change.resolution && current !== null && goneSinceRead(change, absent ? { text: null, hash: '' } : undefined);
  const writes = (change.operation === 'edit' || change.operation === 'create') && change.new_content != null;
  const decidable = writes && !change.resolution && !gone && current !== null;
  const segments = useMemo(() => decidable && change.operation === 'edit' ? segmentsOf(now, proposed) : null, [decidable, now, proposed]);
  // What Accept writes: the person's text, or the proposed one with the parts taken back.
  const settled = !decidable ? null : edited ?? (segments && choices.some((c) => c) ? settledText(segments, choices) : null);
  const written = settled ?? proposed;
  useEffect(() => { onSettled(index, settled !== null && settled !== proposed ? settled : undefined); }, [settled, proposed]);
  const parts = segments ? partCount(segments) : 0;
  useEffect(() => { if (current !== null) onCounts(index, lineCounts(now, written)); }, [current, written]);
  function choose(part: number, c: PartChoice) {
    setChoices((old) => { const next = [...old]; next[part] = next[part] === c ? undefined : c; return next; });
  }
  // A decided change is not applied again: what its file holds now is no warning.
  const stale = !change.resolution && !gone && current !== null && read != null && change.operation !== 'create' && fold(read) !== fold(now);
  const dropped = stale ? droppedLines(fold(read!), fold(now), fold(written)) : [];
  const putBack = stale && change.operation === 'edit' ? putBackLines(fold(read!), fold(now), fold(written)) : [];
  return (
    <section class={`review-file${change.resolution ? ` resolved ${change.resolution}` : ''}`} aria-label={change.file_path} tabIndex={-1}
      data-index={index} data-stale={stale ? 'true' : undefined} data-gone={gone ? 'true' : undefined}>
      <h3>
        <button class="ghost small" aria-expanded={open} onClick={() => setOpen(!open)} title={open ? 'Fold' : 'Unfold'}>{open ? '▾' : '▸'}</button>
        <span class={`op op-${change.operation}`}>{changeLabel(change)}</span> <MiddlePath path={change.file_path} />
        {change.new_path && <> → <MiddlePath path={change.new_path} /></>}
        {over !== null && !change.resolution && <span class="replaces warning-text">replaces {change.new_path}</span>}
        <span class="spacer" />
        {change.resolution && <span class={`resolution ${change.resolution}`}>{change.resolution === 'accepted' ? 'Accepted' : 'Rejected'}</span>}
        {(perFile || gone) && !change.resolution && <>
          {gone
            ? <button class="small" disabled={busy} onClick={onRecreate} title="Write the assistant's text under this name again">Create it again</button>
            : <button class="small" disabled={busy || current === null} onClick={onAccept} title="Apply this file's change alone">Accept file</button>}
          <button class="small" disabled={busy} onClick={onReject} title="Leave this file as it is">Reject file</button>
        </>}
      </h3>
      {change.description && change.description !== proposalText && <p class="muted">{change.description}</p>}
      {gone && <p class="warning-inline gone-note" role="note">{goneText(change)}.</p>}
      {change.resolution === 'rejected' && change.rejection_reason && <p class="muted rejection-reason">Rejected: {change.rejection_reason}</p>}
      {open && current === null && <p class="muted">Reading…</p>}
      {open && current !== null && change.operation !== 'move' && <>
        {(stale || settled !== null) && <p class="muted small review-caption">The file now → what Accept writes:</p>}
        {editing
          ? <ProposedTextEditor path={change.file_path} initial={written} onText={setEdited} />
          : <DiffView before={now} after={written} />}
        {decidable && <div class="review-edit-bar">
          {!editing && <button class="small" disabled={busy} onClick={() => setEditing(true)} title="Change the text before accepting it">Edit before accepting</button>}
          {editing && <button class="small" onClick={() => setEditing(false)} title="Show what Accept writes">Done editing</button>}
          {(editing || edited !== null) && <button class="small ghost" onClick={() => { setEdited(null); setEditing(false); }}
            title="Forget your edits of this text">Use the proposed text</button>}
          {edited !== null && !editing && <span class="muted small edited-mark">Accept writes your edited text.</span>}
        </div>}
        {!editing && edited === null && parts > 1 && <ol class="review-parts small" aria-label="Parts of this change">
          {segments!.flatMap((seg) => 'part' in seg ? [seg] : []).map((seg) => <li class={`review-part ${choices[seg.part] ?? ''}`} data-part={seg.part}>
            <span class="part-text">
              {seg.now && <code class="del">− {firstLine(seg.now)}</code>} {seg.proposed && <code class="add">+ {firstLine(seg.proposed)}</code>}
            </span>
            <button class="small" aria-pressed={choices[seg.part] === 'accepted'} disabled={busy} onClick={() => choose(seg.part, 'accepted')}>Accept this part</button>
            <button class="small" aria-pressed={choices[seg.part] === 'rejected'} disabled={busy} onClick={() => choose(seg.part, 'rejected')}>Reject this part</button>
          </li>)}
        </ol>}
      </>}
      {open && over !== null && current !== null && !change.resolution && <>
        <p class="muted small review-caption">{change.new_path} now → what it holds after the move (its text now is kept in its history):</p>
        <DiffView before={over} after={now} />
      </>}
      {open && stale && <div class="review-stale">
        {dropped.length > 0 && <div class="warning-inline dropped-lines" role="note">
          <p>Accept drops {dropped.length} line{dropped.length === 1 ? '' : 's'} of the current text that the assistant did not see:</p>
          <ul class="small">
            {dropped.slice(0, droppedShown).map((d) => <li><span class="muted">line {d.line}</span> <code>{d.text}</code></li>)}
            {dropped.length > droppedShown && <li class="muted">… and {dropped.length - droppedShown} more</li>}
          </ul>
        </div>}
        {putBack.length > 0 && <div class="warning-inline put-back-lines" role="note">
          <p>Accept puts back {putBack.length} line{putBack.length === 1 ? '' : 's'} deleted since the assistant read the file:</p>
          <ul class="small">
            {putBack.slice(0, droppedShown).map((d) => <li><code>{d.text}</code></li>)}
            {putBack.length > droppedShown && <li class="muted">… and {putBack.length - droppedShown} more</li>}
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

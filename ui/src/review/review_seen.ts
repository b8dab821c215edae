// What the review showed of each file, so that an accept from the review
// applies exactly that: the back end refuses a file whose text is no longer
// the one shown, and writes the person's own text where one was settled on.
import type { FileChange, Proposal } from '../types';

/** The file's text as the review last read it (null: nothing there) and its
 *  SHA-256 ('' for nothing). */
export type Seen = { text: string | null; hash: string };

/** One change as accept_reviewed_changes takes it. */
export type ReviewedChoice = { index: number; seen: string; text?: string; recreate?: boolean };

/** What the person settled on for some changes: their own text, or the
 *  choice to create again a note that is gone. */
export type Settled = { texts?: Map<number, string>; recreate?: Set<number> };

/** An edit of a note that is not there, whose author read a text: the note
 *  was moved or deleted after the assistant read it. */
export function goneSinceRead(c: FileChange, seen: Seen | undefined): boolean {
  return c.operation === 'edit' && seen !== undefined && seen.text === null && (c.old_content ?? '') !== '';
}

export function goneText(c: FileChange): string {
  return `${c.file_path} is no longer there: it was moved or deleted after the assistant read it`;
}

/** The choices for the changes at `indices`, or the reason none can be sent
 *  yet (a file the review is still reading). */
export function reviewedChoices(p: Proposal, indices: number[], seen: Map<number, Seen>, settled: Settled = {}): ReviewedChoice[] | string {
  const out: ReviewedChoice[] = [];
  for (const index of indices) {
    const s = seen.get(index);
    if (!s) return `${p.changes[index].file_path} is still being read; try again in a moment.`;
    const choice: ReviewedChoice = { index, seen: s.hash };
    const text = settled.texts?.get(index);
    if (text !== undefined) choice.text = text;
    if (settled.recreate?.has(index)) choice.recreate = true;
    out.push(choice);
  }
  return out;
}

/** The positions of the changes whose file a refusal names as changed since
 *  the review. */
export function changedSinceReview(error: string, p: Proposal): number[] {
  const named = p.changes.map((c, i) => [c.file_path, i] as const)
    .filter(([path]) => error.endsWith(`${path} changed since you reviewed it`));
  const longest = Math.max(0, ...named.map(([path]) => path.length));
  return named.filter(([path]) => path.length === longest).map(([, i]) => i);
}

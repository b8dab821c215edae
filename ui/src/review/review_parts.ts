// The parts of a proposed edit: each stretch where the proposed text differs
// from the file's text now, found with a line diff, and the text Accept
// writes once some parts are taken back.
import { diffLines } from 'diff';

/** One stretch of the diff: unchanged text, or a part (what the file has
 *  there now, and what the proposal puts there instead). */
export type Segment = { same: string } | { part: number; now: string; proposed: string };

export type PartChoice = 'accepted' | 'rejected' | undefined;

/** The segments from the text now to the proposed one; null when the texts
 *  are too far apart to compare in time (the file is then taken whole). */
export function segmentsOf(now: string, proposed: string): Segment[] | null {
  const parts = diffLines(now, proposed, { timeout: 250 });
  if (!parts) return null;
  const out: Segment[] = [];
  let count = 0;
  for (const p of parts) {
    const last = out[out.length - 1];
    if (!p.added && !p.removed) { out.push({ same: p.value }); continue; }
    const open = last && 'part' in last ? last : null;
    const into = open ?? { part: count++, now: '', proposed: '' };
    if (p.added) into.proposed += p.value; else into.now += p.value;
    if (!open) out.push(into);
  }
  return out;
}

export function partCount(segments: Segment[]): number {
  return segments.filter((s) => 'part' in s).length;
}

/** The text Accept writes: a rejected part keeps the file's text; once any
 *  part is accepted, only accepted parts are taken; otherwise every part
 *  not rejected is. */
export function settledText(segments: Segment[], choices: PartChoice[]): string {
  const onlyAccepted = choices.some((c) => c === 'accepted');
  return segments.map((s) => {
    if ('same' in s) return s.same;
    const c = choices[s.part];
    const taken = c === 'accepted' || (c === undefined && !onlyAccepted);
    return taken ? s.proposed : s.now;
  }).join('');
}

/** The first line of a stretch of text, for a part's caption. */
export function firstLine(text: string): string {
  return text.split('\n').find((l) => l.trim() !== '') ?? '';
}

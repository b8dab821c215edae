// A change shown as a line diff, split (side by side) or inline, after the
// diff view preference.
import { diffLines } from 'diff';
import { useMemo } from 'preact/hooks';
import { prefs } from './store';

type Row = { kind: 'same' | 'add' | 'del'; text: string };

// The work of a line diff grows with the product of the sizes of what
// differs: two long texts far apart would hold the window for seconds or
// minutes. Past this time the changed stretch is shown removed and added whole.
const kDiffMillis = 250;

function splitLines(text: string): string[] {
  return text === '' ? [] : text.replace(/\n$/, '').split('\n');
}

/** The lines of both texts; `whole` when the diff took too long and the
 *  stretch between the common first and last lines is shown whole. */
function rows(before: string, after: string): { list: Row[]; whole: boolean } {
  const parts = diffLines(before, after, { timeout: kDiffMillis });
  if (parts) {
    const list: Row[] = [];
    for (const part of parts) {
      const kind = part.added ? 'add' : part.removed ? 'del' : 'same';
      for (const text of splitLines(part.value)) list.push({ kind, text });
    }
    return { list, whole: false };
  }
  const a = splitLines(before), b = splitLines(after);
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) head++;
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail++;
  const as = (kind: Row['kind']) => (text: string): Row => ({ kind, text });
  const list = [...a.slice(0, head).map(as('same')), ...a.slice(head, a.length - tail).map(as('del')),
    ...b.slice(head, b.length - tail).map(as('add')), ...a.slice(a.length - tail).map(as('same'))];
  return { list, whole: true };
}

// Long unchanged stretches fold to a few lines of context.
function folded(list: Row[], context = 3): (Row | { kind: 'fold'; count: number })[] {
  const out: (Row | { kind: 'fold'; count: number })[] = [];
  let i = 0;
  while (i < list.length) {
    if (list[i].kind !== 'same') { out.push(list[i++]); continue; }
    let j = i;
    while (j < list.length && list[j].kind === 'same') j++;
    const run = j - i;
    const keepHead = i === 0 ? 0 : context, keepTail = j === list.length ? 0 : context;
    if (run > keepHead + keepTail + 2) {
      out.push(...list.slice(i, i + keepHead), { kind: 'fold', count: run - keepHead - keepTail }, ...list.slice(j - keepTail, j));
    } else out.push(...list.slice(i, j));
    i = j;
  }
  return out;
}

/** Lines of one removed or added stretch shown at most: a long note
 *  rewritten whole would otherwise put every line of both texts into the page. */
const kStretchLines = 2000;

type Shown = Row | { kind: 'fold'; count: number } | { kind: 'cut'; count: number; of: 'add' | 'del' };

/** Each removed or added stretch cut to its first lines, with what is left out counted. */
function capped(list: (Row | { kind: 'fold'; count: number })[]): Shown[] {
  const out: Shown[] = [];
  let run = 0;
  for (let i = 0; i < list.length; i++) {
    const r = list[i];
    run = i > 0 && r.kind === list[i - 1].kind ? run + 1 : 1;
    if ((r.kind === 'add' || r.kind === 'del') && run > kStretchLines) {
      let j = i;
      while (j < list.length && list[j].kind === r.kind) j++;
      out.push({ kind: 'cut', count: j - i, of: r.kind });
      i = j - 1;
      continue;
    }
    out.push(r);
  }
  return out;
}

function cutText(r: { count: number; of: 'add' | 'del' }): string {
  return `… ${r.count} more ${r.of === 'add' ? 'added' : 'removed'} line(s) not shown`;
}

export function DiffView({ before, after }: { before: string; after: string }) {
  const mode = prefs.value?.default_diff_view_mode === 'split' ? 'split' : 'inline';
  const scheme = prefs.value?.diff_color_scheme ?? 'default';
  const { list: all, whole } = useMemo(() => rows(before, after), [before, after]);
  if (before === after) return <p class="muted">No differences.</p>;
  const list = capped(folded(all));
  const note = whole
    ? <p class="muted diff-whole">Too different to compare line by line: the changed part is shown removed, then added.</p>
    : null;
  if (mode === 'inline') {
    return (<>
      {note}
      <pre class={`diff inline scheme-${scheme}`} aria-label="Changes">
        {list.map((r) => r.kind === 'fold'
          ? <div class="fold">… {r.count} unchanged line(s)</div>
          : r.kind === 'cut' ? <div class="fold">{cutText(r)}</div>
          : <div class={r.kind}>{r.kind === 'add' ? '+ ' : r.kind === 'del' ? '- ' : '  '}{r.text}</div>)}
      </pre>
    </>);
  }
  // Split: removed lines on the left, added on the right, aligned in pairs.
  const pairs: [Row | null, Row | null, (number | string)?][] = [];
  let dels: Row[] = [], adds: Row[] = [];
  const flush = () => {
    for (let k = 0; k < Math.max(dels.length, adds.length); k++) pairs.push([dels[k] ?? null, adds[k] ?? null]);
    dels = []; adds = [];
  };
  for (const r of list) {
    if (r.kind === 'del') dels.push(r);
    else if (r.kind === 'add') adds.push(r);
    else if (r.kind === 'cut') { flush(); pairs.push([null, null, cutText(r)]); }
    else { flush(); if (r.kind === 'fold') pairs.push([null, null, r.count]); else pairs.push([r, r]); }
  }
  flush();
  return (<>
    {note}
    <div class={`diff split scheme-${scheme}`} aria-label="Changes">
      {pairs.map(([l, r, fold]) => fold !== undefined
        ? <div class="fold">{typeof fold === 'string' ? fold : `… ${fold} unchanged line(s)`}</div>
        : <div class="pair"><pre class={l?.kind ?? 'none'}>{l?.text ?? ''}</pre><pre class={r?.kind ?? 'none'}>{r?.text ?? ''}</pre></div>)}
    </div>
  </>);
}

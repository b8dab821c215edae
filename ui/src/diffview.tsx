// A change shown as a line diff, split (side by side) or inline, after the
// diff view preference.
import { diffLines } from 'diff';
import { prefs } from './store';

type Row = { kind: 'same' | 'add' | 'del'; text: string };

function rows(before: string, after: string): Row[] {
  const out: Row[] = [];
  for (const part of diffLines(before, after)) {
    const kind = part.added ? 'add' : part.removed ? 'del' : 'same';
    const lines = part.value.replace(/\n$/, '').split('\n');
    for (const text of lines) out.push({ kind, text });
  }
  return out;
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

export function DiffView({ before, after }: { before: string; after: string }) {
  const mode = prefs.value?.default_diff_view_mode === 'split' ? 'split' : 'inline';
  const scheme = prefs.value?.diff_color_scheme ?? 'default';
  const list = folded(rows(before, after));
  if (before === after) return <p class="muted">No differences.</p>;
  if (mode === 'inline') {
    return (
      <pre class={`diff inline scheme-${scheme}`} aria-label="Changes">
        {list.map((r) => r.kind === 'fold'
          ? <div class="fold">… {r.count} unchanged line(s)</div>
          : <div class={r.kind}>{r.kind === 'add' ? '+ ' : r.kind === 'del' ? '- ' : '  '}{r.text}</div>)}
      </pre>
    );
  }
  // Split: removed lines on the left, added on the right, aligned in pairs.
  const pairs: [Row | null, Row | null, number?][] = [];
  let dels: Row[] = [], adds: Row[] = [];
  const flush = () => {
    for (let k = 0; k < Math.max(dels.length, adds.length); k++) pairs.push([dels[k] ?? null, adds[k] ?? null]);
    dels = []; adds = [];
  };
  for (const r of list) {
    if (r.kind === 'del') dels.push(r);
    else if (r.kind === 'add') adds.push(r);
    else { flush(); if (r.kind === 'fold') pairs.push([null, null, r.count]); else pairs.push([r, r]); }
  }
  flush();
  return (
    <div class={`diff split scheme-${scheme}`} aria-label="Changes">
      {pairs.map(([l, r, fold]) => fold !== undefined
        ? <div class="fold">… {fold} unchanged line(s)</div>
        : <div class="pair"><pre class={l?.kind ?? 'none'}>{l?.text ?? ''}</pre><pre class={r?.kind ?? 'none'}>{r?.text ?? ''}</pre></div>)}
    </div>
  );
}

// Word and character counts of the open note, and of the selection when
// there is one, for the status line. The note's counts follow the text once
// typing pauses (a long note is counted line by line, never copied whole);
// the selection's follow it as it changes.
import { useEffect, useState } from 'preact/hooks';
import type { Text } from '@codemirror/state';
import { openEditorView, doc } from './store';

/** A word: letters or digits, with the apostrophes and hyphens inside it. */
const word = /[\p{L}\p{N}]+(?:['’\-_][\p{L}\p{N}]+)*/gu;

export type Counts = { words: number; chars: number };

/** The words and characters (Unicode code points, line breaks left out) of a text. */
export function countText(lines: Iterable<string>): Counts {
  let words = 0, chars = 0;
  for (const line of lines) {
    for (const _ of line.matchAll(word)) words++;
    for (const _ of line) chars++;
  }
  return { words, chars };
}

/** The pieces of a stretch of the text, line breaks left out (each piece
 *  lies within one line, so no word is cut in two). */
function* textLines(t: Text, from = 0, to = t.length): Iterable<string> {
  const it = t.iterRange(from, to);
  while (!it.next().done) if (!it.lineBreak) yield it.value;
}

const fmt = (n: number) => n.toLocaleString('en-US');
const plural = (n: number, one: string) => `${fmt(n)} ${one}${n === 1 ? '' : 's'}`;

/** How often the counts look for a change, and the pause after typing before the note is counted again. */
const lookMs = 250;
const pauseMs = 700;
/** A note longer than this is first counted a moment after it opens, not
 *  under the first keys typed into it. */
const longNote = 1_000_000;
const longFirstCount = 2000;

export function TextCounts() {
  const [note, setNote] = useState<Counts | null>(null);
  const [selected, setSelected] = useState<Counts | null>(null);
  const docId = doc.value?.id;
  useEffect(() => {
    let counted: Text | null = null, seen: Text | null = null, changedAt = 0;
    let lastSel = '';
    const openedAt = Date.now();
    setNote(null); setSelected(null);
    const look = () => {
      const view = openEditorView();
      if (!view) return;
      const t = view.state.doc;
      if (t !== seen) { seen = t; changedAt = Date.now(); }
      const now = Date.now();
      const due = counted === null && t.length <= longNote ? true
        : now - changedAt >= pauseMs && (t.length <= longNote || now - openedAt >= longFirstCount);
      if (t !== counted && due) { counted = t; setNote(countText(textLines(t))); }
      const ranges = view.state.selection.ranges.filter((r) => !r.empty);
      const key = ranges.map((r) => `${r.from}-${r.to}`).join(',');
      if (key !== lastSel) {
        lastSel = key;
        if (!ranges.length) setSelected(null);
        else {
          const all = ranges.reduce((c, r) => { const n = countText(textLines(t, r.from, r.to)); return { words: c.words + n.words, chars: c.chars + n.chars }; }, { words: 0, chars: 0 });
          setSelected(all);
        }
      }
    };
    look();
    const timer = window.setInterval(look, lookMs);
    return () => clearInterval(timer);
  }, [docId]);
  if (!note) return null;
  const text = selected
    ? `${fmt(selected.words)} of ${plural(note.words, 'word')}, ${fmt(selected.chars)} of ${plural(note.chars, 'character')} selected`
    : `${plural(note.words, 'word')}, ${plural(note.chars, 'character')}`;
  return <span class="muted text-counts" role="status" aria-label="Counts">{text}</span>;
}

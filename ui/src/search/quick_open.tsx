// Quick open (Ctrl+O or Ctrl+P): a filtered list of the project's notes, by
// name: the note of exactly that name first, then names that begin with it,
// then the rest (the letters in order, fuzzy), recently opened ones first
// within each; notes that share a name stand together, the one nearest the
// open note first, as a link by that name resolves. Arrows move, Enter opens
// the best match for the text in the field as it is at that moment, Escape
// closes.
import { useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { quickOpenShown, doc } from '../store';
import { allFiles, findFiles, matchFold, type NoteFile } from '../notes';
import { recentFiles } from '../nav';
import { openDocument } from '../docs/opening';
import { nearestFirst } from '../links';
import { isConflictCopy } from '../sync_conflicts';

const shownHits = 50;
/** Fuzzy hits looked at before the names are ranked: enough that the exact
 *  name is among them in a vault of thousands of similar names. */
const rankedHits = 2000;

const stemOf = (f: NoteFile) => f.nameKey.replace(/\.(md|markdown|txt)$/, '');

/** The hits in three tiers by their name: exactly the query (with or
 *  without the extension), beginning with it, the rest; the order of the
 *  hits is kept within a tier, except that files sharing a name stand
 *  together where the first of them stands, nearest to the note at `source`
 *  first. */
export function rankByName(query: string, hits: NoteFile[], source = ''): NoteFile[] {
  const q = matchFold(query.trim());
  if (!q) return hits;
  const nearer = nearestFirst(source);
  const groupAt = new Map<string, number>();
  const rows = hits.map((f, i) => {
    const stem = stemOf(f);
    if (!groupAt.has(stem)) groupAt.set(stem, i);
    // A sync client's conflict copy waits for its review: never above a note.
    const tier = isConflictCopy(f.path) ? 3 : f.nameKey === q || stem === q ? 0 : f.nameKey.startsWith(q) ? 1 : 2;
    return { f, tier, group: groupAt.get(stem)!, i };
  });
  return rows.sort((a, b) => a.tier - b.tier || a.group - b.group || nearer(a.f, b.f) || a.i - b.i).map((r) => r.f);
}

/** Every file the last text matched, for the next key: a file matches when
 *  the text's letters occur in its path in order, so a text typed further
 *  matches only among the files its start matched, and a key in a large
 *  project looks at those, not at every file again. */
let lastMatch: { files: NoteFile[]; q: string; matched: NoteFile[] } | null = null;

/** The notes quick open lists for a text, best first. */
export function quickOpenHits(query: string): NoteFile[] {
  const files = allFiles.value;
  const q = matchFold(query.trim());
  const narrowed = !!q && !!lastMatch && lastMatch.files === files && q.startsWith(lastMatch.q);
  const matched: NoteFile[] = [];
  const hits = findFiles(query, narrowed ? lastMatch!.matched : files, recentFiles.value, rankedHits, matched);
  lastMatch = q ? { files, q, matched } : null;
  return rankByName(query, hits, doc.value?.path ?? '').slice(0, shownHits);
}

/** A name with the folder it lies in, for a row of a file list. */
export function FileLabel({ f }: { f: NoteFile }) {
  return <><span class="qo-name">{f.name}</span>{f.folder && <span class="qo-folder muted">{f.folder}</span>}</>;
}

export function QuickOpen() {
  const [query, setQuery] = useState('');
  const [active, setActive] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const returnTo = useRef<HTMLElement | null>(null);
  const hits = useMemo(() => quickOpenHits(query), [query, allFiles.value]);

  // The field takes the focus as the list appears, so no typed key goes elsewhere.
  useLayoutEffect(() => {
    returnTo.current = document.activeElement as HTMLElement | null;
    input.current?.focus();
  }, []);
  useLayoutEffect(() => {
    document.querySelector('.quick-open [aria-selected="true"]')?.scrollIntoView({ block: 'nearest' });
  }, [active, hits]);

  function close(refocus: boolean) {
    quickOpenShown.value = false;
    if (refocus && returnTo.current?.isConnected) returnTo.current.focus();
  }
  function open(f: NoteFile | undefined) {
    if (!f) return;
    const same = doc.value?.path === f.path;
    close(same);
    if (!same) openDocument(f.path);
  }
  function onKey(e: KeyboardEvent) {
    if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); close(true); }
    else if (e.key === 'ArrowDown') { e.preventDefault(); setActive(Math.min(hits.length - 1, active + 1)); }
    else if (e.key === 'ArrowUp') { e.preventDefault(); setActive(Math.max(0, active - 1)); }
    else if (e.key === 'Enter') {
      e.preventDefault();
      // The text in the field now, not the one the list was last drawn for:
      // keys typed since then count, and a row chosen with the arrows only
      // while the list shows that text.
      const now = input.current?.value ?? query;
      open(now === query ? hits[active] : quickOpenHits(now)[0]);
    }
  }
  return (
    <div class="modal-backdrop quick-open-backdrop" onMouseDown={(e) => { if (e.target === e.currentTarget) close(true); }}>
      <div class="quick-open" role="dialog" aria-modal="true" aria-label="Open a note by name" onKeyDown={onKey}>
        <input ref={input} type="text" value={query} placeholder="Type a note's name…" aria-label="Note name"
          role="combobox" aria-expanded="true" aria-controls="quick-open-list" aria-activedescendant={hits[active] ? `qo-${active}` : undefined}
          spellcheck={false} autocomplete="off"
          onInput={(e) => { setQuery((e.target as HTMLInputElement).value); setActive(0); }} />
        <ul id="quick-open-list" role="listbox" aria-label="Matching notes" data-query={query}>
          {hits.map((f, i) => (
            <li id={`qo-${i}`} role="option" aria-selected={i === active} data-path={f.path}
              class={i === active ? 'active' : ''} onMouseMove={() => setActive(i)} onClick={() => open(f)}>
              <FileLabel f={f} />
            </li>
          ))}
        </ul>
        {hits.length === 0 && <p class="muted pad">No note matches “{query}”.</p>}
        <p class="muted small qo-hint">↑↓ to choose · Enter to open · Esc to close · {allFiles.value.length} files</p>
      </div>
    </div>
  );
}

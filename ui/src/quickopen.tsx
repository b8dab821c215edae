// Quick open (Ctrl+O or Ctrl+P): a filtered list of the project's notes, by
// name: the note of exactly that name first, then names that begin with it,
// then the rest (the letters in order, fuzzy), recently opened ones first
// within each. Arrows move, Enter opens, Escape closes.
import { useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { quickOpenShown, doc } from './store';
import { allFiles, findFiles, fold, type NoteFile } from './notes';
import { recentFiles } from './nav';
import { openDocument } from './actions';

const shownHits = 50;
/** Fuzzy hits looked at before the names are ranked: enough that the exact
 *  name is among them in a vault of thousands of similar names. */
const rankedHits = 2000;

/** The hits in three tiers by their name: exactly the query (with or
 *  without the extension), beginning with it, the rest; the order of the
 *  hits is kept within a tier. */
export function rankByName(query: string, hits: NoteFile[]): NoteFile[] {
  const q = fold(query.trim());
  if (!q) return hits;
  const tier = (f: NoteFile) => {
    const name = fold(f.name);
    const stem = name.replace(/\.[^.]*$/, '');
    return name === q || stem === q ? 0 : name.startsWith(q) ? 1 : 2;
  };
  return hits.map((f, i) => [tier(f), i, f] as const).sort((a, b) => a[0] - b[0] || a[1] - b[1]).map((x) => x[2]);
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
  const hits = useMemo(() => rankByName(query, findFiles(query, allFiles.value, recentFiles.value, rankedHits)).slice(0, shownHits),
    [query, allFiles.value]);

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
    else if (e.key === 'Enter') { e.preventDefault(); open(hits[active]); }
  }
  return (
    <div class="modal-backdrop quick-open-backdrop" onMouseDown={(e) => { if (e.target === e.currentTarget) close(true); }}>
      <div class="quick-open" role="dialog" aria-modal="true" aria-label="Open a note by name" onKeyDown={onKey}>
        <input ref={input} type="text" value={query} placeholder="Type a note's name…" aria-label="Note name"
          role="combobox" aria-expanded="true" aria-controls="quick-open-list" aria-activedescendant={hits[active] ? `qo-${active}` : undefined}
          spellcheck={false} autocomplete="off"
          onInput={(e) => { setQuery((e.target as HTMLInputElement).value); setActive(0); }} />
        <ul id="quick-open-list" role="listbox" aria-label="Matching notes">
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

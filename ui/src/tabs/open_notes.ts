// The notes open in tabs: one record per note, keyed by its path and moved
// when the note moves, holding what the note's editor keeps while it is not
// on the page (its state with the text, undo and selection, its save point,
// its scroll). Tabs and the two sides of a split are lists of paths into
// these records; the store's `doc` is the focused tab's opening.
import { signal } from '@preact/signals';
import type { EditorState, StateEffect } from '@codemirror/state';
import { doc, liveEditorOf, dirtyFollowsFocus, type OpenDoc } from '../store';
import type { SavePoint } from '../docs/save_point';

/** An editor taken off the page with its note still open. */
export type Parked = { state: EditorState; point: SavePoint; scroll: StateEffect<unknown>; top?: number };
/** Where a note brought back from an earlier session puts its cursor and
 *  its first line shown, as offsets into its text. */
export type Placement = { anchor: number; head: number; top: number };
export type NoteRecord = {
  doc: OpenDoc;
  parked?: Parked;
  place?: Placement;
  /** Unsaved text brought back from an earlier session, for the editor to take in. */
  draft?: string;
  /** The note was deleted while open: its tab stays and says so. */
  gone?: boolean;
};
export type Pane = { tabs: string[]; active: number };

const notes = new Map<string, NoteRecord>();
/** The tabs of each side: one pane, or two when the main area is split. */
export const panes = signal<Pane[]>([{ tabs: [], active: -1 }]);
export const focusedPane = signal(0);
/** Bumped when a tab's marks change (unsaved text, deleted) outside `editSeq`. */
export const tabsRevision = signal(0);

export function noteAt(path: string): NoteRecord | undefined { return notes.get(path); }
export function noteById(docId: number): NoteRecord | undefined {
  for (const r of notes.values()) if (r.doc.id === docId) return r;
  return undefined;
}
export function allNotes(): NoteRecord[] { return [...notes.values()]; }
export function forgetAllNotes() {
  notes.clear();
  panes.value = [{ tabs: [], active: -1 }];
  focusedPane.value = 0;
}
export function putNote(r: NoteRecord) { notes.set(r.doc.path, r); }

/** The path of the note a pane shows, or null. */
export function shownIn(pane: number): string | null {
  const p = panes.value[pane];
  return p && p.active >= 0 ? p.tabs[p.active] ?? null : null;
}

/** The editor of an opening leaves the page: its state is kept with the note
 *  while the note is still open in a tab. */
export function parkEditor(docId: number, parked: Parked) {
  const r = noteById(docId);
  if (r && !r.gone) { r.parked = parked; r.place = undefined; }
}
/** What an editor mounting for an opening starts from, taken off the record. */
export function takeParked(docId: number): { parked?: Parked; place?: Placement; draft?: string } {
  const r = noteById(docId);
  if (!r) return {};
  const out = { parked: r.parked, place: r.place, draft: r.draft };
  r.parked = undefined; r.place = undefined; r.draft = undefined;
  return out;
}

/** The text of a note as the person last saw it, and whether it differs
 *  from the file's; null for a note never shown with an editor. */
export function noteText(r: NoteRecord): { text: () => string; unsaved: boolean } | null {
  const live = liveEditorOf(r.doc.id);
  if (live) return { text: live.text, unsaved: !live.savePoint.isAt(live.view.state.doc) };
  if (r.parked) {
    const { state, point } = r.parked;
    return { text: () => state.doc.toString(), unsaved: !point.isAt(state.doc) };
  }
  if (r.draft !== undefined) { const d = r.draft; return { text: () => d, unsaved: d !== r.doc.saved }; }
  return null;
}
export function noteUnsaved(r: NoteRecord): boolean { return noteText(r)?.unsaved ?? false; }

/** `p` once `oldPath` is renamed to `newPath` (itself, or a file inside a renamed folder). */
function moved(p: string, oldPath: string, newPath: string): string {
  return p === oldPath || p.startsWith(oldPath + '/') ? newPath + p.slice(oldPath.length) : p;
}

/** A note or folder moved (a rename, an accepted proposal, a restore): its
 *  open notes follow it, records and tabs alike. */
export function moveNotes(oldPath: string, newPath: string) {
  const moving = [...notes.values()].filter((r) => moved(r.doc.path, oldPath, newPath) !== r.doc.path);
  if (!moving.length) return;
  for (const r of moving) notes.delete(r.doc.path);
  for (const r of moving) {
    r.doc = { ...r.doc, path: moved(r.doc.path, oldPath, newPath) };
    r.gone = false;
    notes.set(r.doc.path, r);
  }
  panes.value = panes.value.map((p) => ({ ...p, tabs: p.tabs.map((t) => moved(t, oldPath, newPath)) }));
}

/** Notes deleted under a path: their tabs stay and say so. */
export function markGone(path: string): NoteRecord[] {
  const hit = [...notes.values()].filter((r) => r.doc.path === path || r.doc.path.startsWith(path + '/'));
  for (const r of hit) r.gone = true;
  if (hit.length) tabsRevision.value++;
  return hit;
}

/** Puts a path in a pane: in place of the active tab, or as a new tab after it. */
export function placeTab(pane: number, path: string, asNew: boolean) {
  const all = panes.value.map((p) => ({ ...p, tabs: p.tabs.slice() }));
  const p = all[pane];
  const at = p.tabs.indexOf(path);
  if (at >= 0) p.active = at;
  else if (asNew || p.active < 0) { p.tabs.splice(p.active + 1, 0, path); p.active++; }
  else {
    const old = p.tabs[p.active];
    p.tabs[p.active] = path;
    dropUnlessShown(all, old);
  }
  panes.value = all;
}

/** Removes a tab; gives the path the pane shows next, or null. */
export function removeTab(pane: number, index: number): string | null {
  const all = panes.value.map((p) => ({ ...p, tabs: p.tabs.slice() }));
  const p = all[pane];
  const [gone] = p.tabs.splice(index, 1);
  if (index < p.active || p.active >= p.tabs.length) p.active--;
  if (p.active < 0 && p.tabs.length) p.active = 0;
  dropUnlessShown(all, gone);
  panes.value = all;
  return p.active >= 0 ? p.tabs[p.active] : null;
}

/** A record whose note no tab holds any more is let go. */
function dropUnlessShown(all: Pane[], path: string | undefined) {
  if (path !== undefined && !all.some((p) => p.tabs.includes(path))) notes.delete(path);
}

export function moveTab(pane: number, from: number, to: number) {
  const all = panes.value.map((p) => ({ ...p, tabs: p.tabs.slice() }));
  const p = all[pane];
  if (from === to || from < 0 || to < 0 || from >= p.tabs.length || to >= p.tabs.length) return;
  const activePath = p.tabs[p.active];
  const [t] = p.tabs.splice(from, 1);
  p.tabs.splice(to, 0, t);
  p.active = p.tabs.indexOf(activePath);
  panes.value = all;
}

/** The store's opening changed (a rename, a jump, a text read again): the
 *  record keeps the same opening object the editor was given. */
doc.subscribe((d) => {
  if (!d) return;
  const r = noteById(d.id);
  if (!r || r.doc === d) return;
  if (r.doc.path !== d.path) moveNotes(r.doc.path, d.path);
  r.doc = d;
});

/** Shows an open note: its tab comes forward in the side that holds it
 *  (the focused side first), and the focus goes there. */
export function showNote(r: NoteRecord, line?: number) {
  const all = panes.value;
  const order = [focusedPane.value, ...all.map((_, i) => i).filter((i) => i !== focusedPane.value)];
  const pane = order.find((i) => all[i]?.tabs.includes(r.doc.path)) ?? focusedPane.value;
  placeTab(pane, r.doc.path, true);
  focusedPane.value = pane;
  if (line) r.doc = { ...r.doc, jumpLine: line, jumpSeq: (r.doc.jumpSeq ?? 0) + 1 };
  doc.value = r.gone ? null : r.doc;
}

/** The person moved into the editor of the other side of a split: that
 *  side and its note take the focus, `dirty` and the panels with them. */
export function focusNoteById(docId: number) {
  if (doc.value?.id === docId) return;
  const r = noteById(docId);
  const pane = r ? panes.value.findIndex((p) => p.tabs[p.active] === r.doc.path) : -1;
  if (!r || pane < 0) return;
  focusedPane.value = pane;
  doc.value = r.doc;
  dirtyFollowsFocus();
}

// A Ctrl+click or a middle click on whatever opens a note asks for a new
// tab: the click is marked here, before its own handler runs, and the open
// it starts takes the mark. The next plain click or key clears it.
let newTabAsked = false;
let middleClick = false;
export function takeNewTabRequest(): boolean {
  const asked = newTabAsked;
  newTabAsked = false;
  return asked;
}
if (typeof window !== 'undefined') {
  window.addEventListener('click', (e) => { newTabAsked = e.ctrlKey || e.metaKey || middleClick; }, true);
  window.addEventListener('keydown', (e) => { if (e.key !== 'Control') newTabAsked = false; }, true);
  // A middle click is no click to the page's handlers: it is turned into one.
  window.addEventListener('auxclick', (e) => {
    if (e.button !== 1) return;
    const target = (e.target as HTMLElement | null)?.closest<HTMLElement>('button, a, [role="treeitem"], .tree-row, [role="option"]');
    if (!target || target.closest('.cm-editor')) return;
    e.preventDefault();
    middleClick = true;
    try { target.click(); } finally { middleClick = false; }
  }, true);
}

/** What the session module does as a project opens and as Velna ends; set
 *  by that module, so the actions need not import it. */
export const sessionHooks: {
  opening: (() => void) | null; restore: ((root: string, apply?: boolean) => Promise<void>) | null;
  save: (() => Promise<void>) | null;
} = {
  opening: null, restore: null, save: null,
};

// What the tabs and the split do: switching, closing (asking about unsaved
// text as closing a note always has), reordering, moving a tab to the other
// side, splitting the main area and closing the split.
import { closeDocument, saveDocument, hasUnsavedText } from '../docs/closing';
import { followOutsideChangeOfNote } from '../docs/replacing';
import { recordSessionEnd } from '../history/recording';
import { rememberPlace } from '../nav';
import { doc, prefs, currentLine, liveEditorOf } from '../store';
import { panes, focusedPane, noteAt, showNote, removeTab, moveTab, noteUnsaved, type Pane } from './open_notes';

/** Brings a tab forward; a note changed on disk meanwhile, with nothing
 *  unsaved in it, shows as it is now once its editor is back. */
export async function activateTab(pane: number, index: number) {
  const path = panes.value[pane]?.tabs[index];
  const r = path !== undefined ? noteAt(path) : undefined;
  if (!r) return;
  await saveBeforeLeaving();
  focusedPane.value = pane;
  showNote(r);
  whenMounted(r.doc.id).then((ok) => { if (ok && doc.value?.id === r.doc.id) followOutsideChangeOfNote(r); });
}

/** With auto-save, the focused note's edits are written as the focus
 *  leaves it, as they were when opening another note in its place. */
async function saveBeforeLeaving() {
  if (prefs.value?.auto_save && hasUnsavedText()) await saveDocument(true);
}

/** Resolves once the editor of an opening is on the page (false after a
 *  few seconds without it, or when another note took its place). */
function whenMounted(docId: number): Promise<boolean> {
  return new Promise((resolve) => {
    let tries = 0;
    const look = () => {
      if (liveEditorOf(docId)) resolve(true);
      else if (doc.value?.id !== docId || ++tries > 100) resolve(false);
      else requestAnimationFrame(look);
    };
    look();
  });
}

/** Ctrl+Tab / Ctrl+PageDown (`step` 1) and Ctrl+Shift+Tab / Ctrl+PageUp (-1):
 *  the next or previous tab of the focused side, round the end. */
export function stepTab(step: number) {
  const pane = focusedPane.value, p = panes.value[pane];
  if (!p || p.tabs.length < 2) return;
  activateTab(pane, (p.active + step + p.tabs.length) % p.tabs.length);
}

/** Closes a tab. Its unsaved text is asked about (or saved, with auto-save)
 *  as closing the note has always done, with its tab brought forward for
 *  the question; Cancel keeps it open. Its place is kept for Back. */
export async function closeTab(pane: number, index: number) {
  const path = panes.value[pane]?.tabs[index];
  if (path === undefined) return;
  const r = noteAt(path);
  if (r && !r.gone) {
    const shown = doc.value?.id === r.doc.id;
    if (shown || noteUnsaved(r)) {
      if (!shown) { await activateTab(pane, index); await whenMounted(r.doc.id); }
      const line = currentLine();
      if (!(await closeDocument())) return;
      rememberPlace({ path, line });
    } else await recordSessionEnd(path);
  }
  // The tab may have moved while the question was open.
  const now = panes.value[pane]?.tabs.indexOf(path) ?? -1;
  if (now < 0) return;
  const wasFocused = doc.value?.path === path || (focusedPane.value === pane && panes.value[pane].active === now);
  const next = removeTab(pane, now);
  if (!panes.value[pane].tabs.length && panes.value.length > 1) { closeSplit(); return; }
  if (wasFocused || focusedPane.value === pane) {
    const n = next !== null ? noteAt(next) : undefined;
    if (n) showNote(n); else if (wasFocused) doc.value = null;
  }
}

/** Ctrl+W: the focused tab closes. */
export function closeFocusedTab() {
  const pane = focusedPane.value, p = panes.value[pane];
  if (p && p.active >= 0) return closeTab(pane, p.active);
  return Promise.resolve();
}

/** A tab dragged to another place in its strip. */
export function reorderTab(pane: number, from: number, to: number) {
  moveTab(pane, from, to);
}

/** A tab moved to the other side of the main area, at `at` in its strip
 *  (after the tab shown there when not given), splitting the main area when
 *  it is one side with two tabs or more. The note keeps its one record (its
 *  text, undo and place) and shows on its new side, which takes the focus;
 *  a side left without tabs closes. */
export async function moveTabToOtherSide(pane: number, index: number, at?: number) {
  const path = panes.value[pane]?.tabs[index];
  if (path === undefined) return;
  if (panes.value.length < 2 && panes.value[0].tabs.length < 2) return; // nothing would stay on this side
  await saveBeforeLeaving();
  const all = panes.value.map((p) => ({ ...p, tabs: p.tabs.slice() }));
  if (all.length < 2) all.push({ tabs: [], active: -1 });
  const from = all[pane], to = all[1 - pane];
  if (!from || from.tabs[index] !== path) return; // moved meanwhile
  from.tabs.splice(index, 1);
  if (index < from.active || from.active >= from.tabs.length) from.active--;
  if (from.active < 0 && from.tabs.length) from.active = 0;
  const there = to.tabs.indexOf(path);
  if (there >= 0) to.active = there;
  else {
    const place = Math.max(0, Math.min(at ?? to.active + 1, to.tabs.length));
    to.tabs.splice(place, 0, path);
    to.active = place;
  }
  let focus = 1 - pane;
  if (!from.tabs.length) { all.splice(pane, 1); focus = 0; }
  panes.value = all;
  focusedPane.value = focus;
  const r = noteAt(path);
  doc.value = r && !r.gone ? r.doc : null;
}

/** The focused tab to the other side (the key and the tab's menu). */
export function moveFocusedTabToOtherSide() {
  const pane = focusedPane.value, p = panes.value[pane];
  if (p && p.active >= 0) return moveTabToOtherSide(pane, p.active);
  return Promise.resolve();
}

/** Splits the main area in two sides, each with its own tabs. A note is
 *  never in two editors at once: with two tabs or more, the focused one
 *  moves over to the new right side; with one, the right side starts empty
 *  and takes the focus, so that the next note opened goes there. */
export async function splitMain() {
  if (panes.value.length > 1) return;
  await saveBeforeLeaving();
  const left = { ...panes.value[0], tabs: panes.value[0].tabs.slice() };
  const right: Pane = { tabs: [], active: -1 };
  if (left.tabs.length > 1 && left.active >= 0) {
    const [moved] = left.tabs.splice(left.active, 1);
    left.active = Math.min(left.active, left.tabs.length - 1);
    right.tabs = [moved];
    right.active = 0;
    panes.value = [left, right];
    focusedPane.value = 1;
    return;
  }
  panes.value = [left, right];
  focusedPane.value = 1;
  doc.value = null;
}

/** Closes the split: the right side's tabs join the left's. */
export function closeSplit() {
  if (panes.value.length < 2) return;
  const [left, right] = panes.value;
  const tabs = [...left.tabs, ...right.tabs.filter((t) => !left.tabs.includes(t))];
  const shown = doc.value?.path ?? left.tabs[left.active] ?? tabs[0];
  panes.value = [{ tabs, active: shown !== undefined ? tabs.indexOf(shown) : -1 }];
  focusedPane.value = 0;
}

/** Moves the focus to the other side of a split (and its note). */
export function focusOtherSide() {
  if (panes.value.length < 2) return;
  const other = 1 - focusedPane.value;
  const p = panes.value[other];
  focusedPane.value = other;
  if (p.active >= 0) activateTab(other, p.active); else doc.value = null;
}

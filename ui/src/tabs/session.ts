// The session of a project brought back whole: its tabs on each side, the
// focused one, each note's cursor and first line shown, kept with the
// project's entry in the recent list of the preferences and read back when
// the project opens. Unsaved text kept as drafts when Velna ended (a
// logout, a kill) comes back into its tab as unsaved text.
import { invoke, invokeIfPresent } from '../bridge';
import { prefs, rootPath, doc, tree, editSeq, cleanSeq, selectedPath, notify, liveEditorOf } from '../store';
import { savePrefs } from '../preferences';
import { kindOf, findNode } from '../files/tree';
import { newDocId } from '../docs/opening';
import { draftsBroughtBack } from '../docs/drafts';
import { offerTextsKeptAsideOfRestored } from '../docs/offered_texts';
import { noteOpened } from '../nav';
import {
  panes, focusedPane, noteAt, putNote, sessionHooks, type NoteRecord, type Placement, type Pane,
} from './open_notes';

type SavedTab = { path: string; anchor: number; head: number; top: number };
type SavedSession = { panes: { tabs: SavedTab[]; active: number }[]; focused: number };

/** Where a note's cursor and first shown line are now. */
function placeOf(r: NoteRecord): Placement {
  const live = liveEditorOf(r.doc.id);
  if (live) {
    const v = live.view, sel = v.state.selection.main;
    return { anchor: sel.anchor, head: sel.head, top: v.lineBlockAtHeight(v.scrollDOM.scrollTop).from };
  }
  if (r.parked) {
    const sel = r.parked.state.selection.main;
    return { anchor: sel.anchor, head: sel.head, top: r.parked.top ?? sel.head };
  }
  return r.place ?? { anchor: 0, head: 0, top: 0 };
}

function sessionNow(): SavedSession {
  return {
    panes: panes.value.map((p) => ({
      active: p.active,
      tabs: p.tabs.map((path) => {
        const r = noteAt(path);
        return { path, ...(r && !r.gone ? placeOf(r) : { anchor: 0, head: 0, top: 0 }) };
      }),
    })),
    focused: focusedPane.value,
  };
}

let lastSaved = '';
/** Keeps the open project's session in its entry of the recent list. */
async function saveSession() {
  const root = rootPath.value, p = prefs.value;
  // Until the project's last session is read back, the tabs shown (none, as
  // it opens) are not that session and never replace it.
  if (!root || !p || restoring || readFor !== root) return;
  const text = JSON.stringify(sessionNow());
  const recent = p.recent_projects ?? [];
  const at = recent.findIndex((r) => r.path === root);
  if (at < 0 || (recent[at].session === text && lastSaved === text)) return;
  lastSaved = text;
  await savePrefs({ recent_projects: recent.map((r, i) => (i === at ? { ...r, session: text } : r)) }, true);
}

/** Reads a stored session: it comes from a file, so every part is checked
 *  and anything odd is left out rather than trusted. */
function readSession(text: string | undefined): SavedSession | null {
  if (!text) return null;
  let raw: any;
  try { raw = JSON.parse(text); } catch { return null; }
  if (!raw || !Array.isArray(raw.panes)) return null;
  const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? Math.floor(v) : 0);
  const sides = raw.panes.slice(0, 2).map((p: any) => ({
    active: typeof p?.active === 'number' ? Math.floor(p.active) : -1,
    tabs: (Array.isArray(p?.tabs) ? p.tabs : [])
      .filter((t: any) => typeof t?.path === 'string' && t.path && !t.path.startsWith('/') && !t.path.split('/').includes('..'))
      .map((t: any) => ({ path: t.path as string, anchor: num(t.anchor), head: num(t.head), top: num(t.top) })),
  }));
  if (!sides.length) return null;
  return { panes: sides, focused: raw.focused === 1 && sides.length > 1 ? 1 : 0 };
}

let restoring = false;
/** The project whose last session was read back (or passed over, `apply`
 *  false: the person opened a note meanwhile, and their tabs stand). */
let readFor: string | null = null;

/** Brings back the tabs of the project's last session, with their drafts. */
async function restoreSession(root: string, apply = true) {
  readFor = root;
  if (!apply) return;
  const saved = readSession(prefs.value?.recent_projects?.find((r) => r.path === root)?.session);
  if (!saved) return;
  restoring = true;
  try {
    const broughtBack: string[] = [];
    const seen = new Set<string>();
    const restored: Pane[] = await Promise.all(saved.panes.map(async (side) => {
      const tabs = side.tabs.filter((t) => {
        const node = findNode(tree.value, t.path);
        if (!node || node.is_directory || seen.has(t.path)) return false;
        seen.add(t.path);
        return true;
      });
      const opened = await Promise.all(tabs.map((t) => openRecord(t, broughtBack)));
      const keptTabs = tabs.filter((_, i) => opened[i]).map((t) => t.path);
      const activePath = side.tabs[side.active]?.path;
      const active = activePath !== undefined && keptTabs.includes(activePath) ? keptTabs.indexOf(activePath) : keptTabs.length ? 0 : -1;
      return { tabs: keptTabs, active };
    }));
    if (rootPath.value !== root) return;
    const sides = restored.length > 1 && !restored[1].tabs.length ? [restored[0]] : restored;
    if (!sides[0].tabs.length && sides.length > 1) sides.shift();
    panes.value = sides;
    focusedPane.value = Math.min(saved.focused, sides.length - 1);
    const p = sides[focusedPane.value];
    const focused = p.active >= 0 ? noteAt(p.tabs[p.active]) : undefined;
    if (focused) {
      cleanSeq.value = editSeq.value;
      doc.value = focused.doc;
      selectedPath.value = focused.doc.path;
      noteOpened(focused.doc.path);
    }
    if (broughtBack.length) {
      draftsBroughtBack(broughtBack);
      notify('info', `Unsaved changes kept when Velna ended are back in their tabs: ${broughtBack.join(', ')}. Save to keep them in the notes.`,
        0, 'drafts-restored');
    }
    lastSaved = JSON.stringify(sessionNow());
    // Texts kept aside are offered as at an opening: the note in front first.
    const notes = sides.flatMap((s) => s.tabs).map(noteAt).filter((r): r is NoteRecord => !!r && textKinds.has(r.doc.kind));
    if (focused) notes.sort((a, b) => Number(b === focused) - Number(a === focused));
    offerTextsKeptAsideOfRestored(notes, broughtBack);
  } finally {
    restoring = false;
  }
}

const textKinds = new Set<string>(['markdown', 'text']);

/** Reads one note of a session into its record; false when it cannot be read. */
async function openRecord(t: SavedTab, broughtBack: string[]): Promise<boolean> {
  const kind = kindOf(t.path);
  let saved = '';
  if (textKinds.has(kind)) {
    try { saved = await invoke<string>('read_file', { path: t.path }); } catch { return false; }
  }
  const r: NoteRecord = { doc: { id: newDocId(), path: t.path, kind, saved }, place: { anchor: t.anchor, head: t.head, top: t.top } };
  if (textKinds.has(kind)) {
    const draft = await invokeIfPresent<{ text: string } | null>('get_recovery_draft', { path: t.path }).catch(() => null);
    if (draft && typeof draft.text === 'string' && draft.text !== saved) { r.draft = draft.text; broughtBack.push(t.path); }
  }
  putNote(r);
  return true;
}

sessionHooks.opening = () => { readFor = null; };
sessionHooks.restore = restoreSession;
sessionHooks.save = saveSession;

// The session is kept a moment after the tabs change, and as Velna ends: a
// kill soon after a tab opened finds it kept. Moving between the same tabs
// (Ctrl+Tab, a click, the cursor) waits for a longer pause, so a run of
// switches writes the preferences once; what a kill loses then is only
// which tab was in front.
const SOON_MS = 400, PAUSE_MS = 2000;
const tabsShown = () => JSON.stringify(panes.value.map((p) => p.tabs));
let timer = 0, tabsKept = '';
const later = () => {
  clearTimeout(timer);
  timer = window.setTimeout(() => {
    timer = 0;
    tabsKept = tabsShown();
    saveSession();
  }, tabsShown() === tabsKept ? PAUSE_MS : SOON_MS);
};
// A page reloaded (after a fault) keeps the tabs it had.
window.addEventListener('pagehide', () => { if (timer) { clearTimeout(timer); timer = 0; saveSession(); } });
panes.subscribe(later);
focusedPane.subscribe(later);
doc.subscribe(later);

// The page's state: preferences, the open project and document, notices and
// background progress. Views read these signals; the steps live in
// the features they serve (docs/, files/, projects/, tabs/), which read and
// set these. The store imports no step and no view.
import { signal, computed } from '@preact/signals';
import type { EditorView } from '@codemirror/view';
import type { ChangeSet } from '@codemirror/state';
import type { SavePoint } from './docs/save_point';
import type { Preferences, TreeNode } from './types';

export const prefs = signal<Preferences | null>(null);
export const appVersion = signal('');
export const rootPath = signal<string | null>(null);
export const tree = signal<TreeNode[]>([]);
export const selectedPath = signal<string | null>(null);
/** Counts the selections the person made; work that selects what it made
 *  (a new folder, a renamed item, an opened file) does so only while this
 *  is as it was when the work began, so the last choice made wins. */
let userSelections = 0;
export function selectByUser(path: string | null) { userSelections++; selectedPath.value = path; }
export function userSelectionMark(): number { return userSelections; }

/** The document in the centre. The text being edited lives in the editor;
 *  `currentText()` reads it, so a keystroke never copies the whole text. */
export type OpenDoc = {
  id: number;          // one per opening; a rename keeps it, so the editor stays
  path: string;
  kind: 'markdown' | 'text' | 'pdf' | 'docx' | 'image' | 'other';
  saved: string;       // the text as last read (the editor's save point follows its saves)
  jumpLine?: number;   // 1-based line to show once
  jumpSeq?: number;
};
export const doc = signal<OpenDoc | null>(null);
/** Bumped by the editor at every change of its text. */
export const editSeq = signal(0);
/** The value of editSeq at which the editor's text last equalled `saved`. */
export const cleanSeq = signal(0);
export const dirty = computed(() => !!doc.value && editSeq.value !== cleanSeq.value);
let lastEditAt = 0;
editSeq.subscribe(() => { lastEditAt = Date.now(); });
/** Calls `fn` once the text has gone `pauseMs` without a change (at once
 *  when it has): what a long note's open sets going waits for a pause in
 *  typing instead of holding the keys. Gives a function that cancels it. */
export function afterTypingPause(fn: () => void, pauseMs: number): () => void {
  let timer = 0, cancelled = false;
  const check = () => {
    if (cancelled) return;
    const wait = lastEditAt + pauseMs - Date.now();
    if (wait <= 0) fn(); else timer = window.setTimeout(check, wait);
  };
  check();
  return () => { cancelled = true; clearTimeout(timer); };
}
export const docRevision = signal(0); // bumped when the file changed under the editor

/** The editor showing the open document, while one is mounted. */
export type LiveEditor = {
  docId: number; view: EditorView; text: () => string; line: () => number; lines: () => Iterable<string>;
  /** Where its text stands against the file's. */
  savePoint: SavePoint;
};
/** The editors on the page by the opening they show: the focused note's,
 *  and with the main area split, the other side's. */
const liveEditors = new Map<number, LiveEditor>();
export function setLiveEditor(e: LiveEditor) { liveEditors.set(e.docId, e); }
export function dropLiveEditor(docId: number, view: EditorView) {
  if (liveEditors.get(docId)?.view === view) liveEditors.delete(docId);
}
/** The editor mounted for an opening, wherever it is shown. */
export function liveEditorOf(docId: number): LiveEditor | null {
  return liveEditors.get(docId) ?? null;
}
function focusedEditor(): LiveEditor | null {
  const d = doc.value;
  return d ? liveEditors.get(d.id) ?? null : null;
}
/** The editor of the open document, while one is mounted. */
export function openEditorView(): EditorView | null {
  return focusedEditor()?.view ?? null;
}
/** The save point of the open document's editor, while one is mounted. */
export function openSavePoint(): SavePoint | null {
  return focusedEditor()?.savePoint ?? null;
}
/** The open document's text as the file last held it (read or saved). */
export function savedText(): string {
  return openSavePoint()?.text() ?? doc.value?.saved ?? '';
}
/** The open document's text as the person sees it. */
export function currentText(): string {
  const d = doc.value;
  if (!d) return '';
  return focusedEditor()?.text() ?? d.saved;
}
/** The lines of the open document's text as it is now, without joining them
 *  into one string (the editor's lines, or the saved text's). */
export function currentLines(): Iterable<string> {
  const d = doc.value;
  if (!d) return [];
  return focusedEditor()?.lines() ?? d.saved.split(/\r\n?|\n/);
}
/** The focus moved to another opening (a tab, the other side of a split):
 *  `dirty` follows what its editor holds. */
export function dirtyFollowsFocus() {
  const e = focusedEditor();
  if (e && !e.savePoint.isAt(e.view.state.doc)) editSeq.value++;
  else cleanSeq.value = editSeq.value;
}
type ChangeWatcher = (docId: number, changes: ChangeSet) => void;
const changeWatchers = new Set<ChangeWatcher>();
/** Hears every change of an editor's text, as the editor makes it (the
 *  preview follows a long note by its changes, never by copying it). */
export function watchEditorChanges(fn: ChangeWatcher): () => void {
  changeWatchers.add(fn);
  return () => { changeWatchers.delete(fn); };
}
/** Called by the editor for each change of its text. */
export function editorChanged(docId: number, changes: ChangeSet) {
  for (const fn of changeWatchers) fn(docId, changes);
}
/** The 1-based line of the cursor in the open document (1 without an editor). */
export function currentLine(): number {
  return focusedEditor()?.line() ?? 1;
}

/** A notice may carry one action (a button beside its text). */
export type NoticeAction = { label: string; run: () => void };
/** `project`: the project open when it was shown; it goes when that project is left. */
export type Notice = { id: number; kind: 'error' | 'info' | 'warning'; text: string; key?: string; action?: NoticeAction; project?: string | null };
export const notices = signal<Notice[]>([]);
/** More notices than this at once fold the oldest away: a flood never covers the window. */
export const maxNotices = 4;
/** The errors of this session, newest first, kept after their notices
 *  have gone, so the status line can show them again. */
export const errorLog = signal<{ text: string; at: number }[]>([]);
const errorLogLimit = 50;
let noticeSeq = 0;
/** Shows a notice. A notice with a `key` replaces the one with the same key
 *  in place, so one cause never stacks up pop-ups. Each leaves by itself
 *  after `ms` (an error after half a minute; 0 keeps it until dismissed,
 *  for what asks the person to act on unsaved text); Escape dismisses them. */
export function notify(kind: Notice['kind'], text: string, ms = kind === 'error' ? 30000 : 6000, key?: string, action?: NoticeAction) {
  const id = ++noticeSeq;
  // One cause shows once: a notice with the same key, or the very same words, is replaced.
  const rest = notices.value.filter((n) => !(key ? n.key === key : false) && !(n.text === text && n.kind === kind));
  notices.value = [...rest, { id, kind, text, key, action, project: rootPath.value }];
  if (kind === 'error') errorLog.value = [{ text, at: Date.now() }, ...errorLog.value].slice(0, errorLogLimit);
  if (ms > 0) setTimeout(() => dismissNotice(id), ms);
}
export function dismissNotice(id: number) {
  notices.value = notices.value.filter((n) => n.id !== id);
}

export type Progress = { label: string; done: number; total: number; current?: string };
export const textCacheProgress = signal<Progress | null>(null);
export const versionProgress = signal<Progress | null>(null);
export const semanticProgress = signal<Progress | null>(null);

/** A project is left (another opens, or it closes): its notices and the
 *  progress of its work go with it. */
export function leaveProjectNotices(root: string | null) {
  if (root === null) return;
  notices.value = notices.value.filter((n) => n.project !== root);
  textCacheProgress.value = null;
  versionProgress.value = null;
  semanticProgress.value = null;
}
export const connector = signal<{ text: string; ok: boolean } | null>(null);
export const updateNotice = signal<{ version: string; notes: string } | null>(null);

/** Panels whose commands exist in the running back end. */
export const panelAvailable = signal<Record<string, boolean>>({ files: true, search: true });
/** Bumped when the link graph was rebuilt or the project changed. */
export const graphRevision = signal(0);
export const proposalsRevision = signal(0);
export const historyRevision = signal(0);
export const pendingCount = signal(0);
/** Bumped to put the focus into the search field (Ctrl+Shift+F). */
export const searchFocusRequest = signal(0);
/** False from the start of a link-graph rebuild until it reports completion. */
export const graphReady = signal(true);
/** The open project has been looked over (its files changed outside Velna
 *  recorded): shown on the workspace as data-settled. */
export const projectSettled = signal(false);
/** The proposal whose review fills the main area, or null for the document. */
export const reviewing = signal<string | null>(null);
/** A diff that fills the main area (a version or a checkpoint against
 *  another text), or null; `load` reads its two texts when it is shown. */
export type MainDiff = { key: string; title: string; load: () => Promise<[string, string]> };
export const mainDiff = signal<MainDiff | null>(null);
/** A heading of the open document for the preview to bring into view (by its slug). */
export const previewHeading = signal<{ docId: number; slug: string } | null>(null);
/** Whether the quick-open list is shown (Ctrl+O, Ctrl+P). */
export const quickOpenShown = signal(false);
/** The Settings dialog is open: a modal of its own, beside `dialog`. */
export const settingsShown = signal(false);

export type Dialog =
  | { kind: 'confirm'; title: string; text: string; ok: string; danger?: boolean; resolve: (ok: boolean) => void; extra?: string; cancelFirst?: boolean }
  | { kind: 'prompt'; title: string; label: string; value: string; ok: string; resolve: (v: string | null) => void;
      check?: (v: string) => Promise<string | null>; select?: [number, number]; hint?: string }
  | { kind: 'choice'; title: string; text: string; choices: string[]; resolve: (i: number) => void }
  | { kind: 'text'; title: string; body: string; html?: string; resolve: () => void; ok?: string }
  | { kind: 'diff'; title: string; before: string; after: string; resolve: () => void };
export const dialog = signal<Dialog | null>(null);
/** A modal holds the window: a dialog, Settings or the quick-open box. */
export function modalShown(): boolean {
  return !!dialog.value || settingsShown.value || quickOpenShown.value;
}

export function confirmDialog(title: string, text: string, ok = 'OK', danger = false, extra?: string): Promise<boolean> {
  return new Promise((resolve) => { dialog.value = { kind: 'confirm', title, text, ok, danger, resolve, extra }; });
}
/** A question that something outside the window asks (a link from another
 *  program): it waits for the modal the person is in (a dialog, Settings,
 *  the quick-open box) to close rather than show over it, and Cancel has
 *  the focus, so an Enter typed as it opens answers no. */
export async function outsideRequestDialog(title: string, text: string, ok: string): Promise<boolean> {
  while (modalShown()) await new Promise((r) => setTimeout(r, 200));
  return new Promise((resolve) => { dialog.value = { kind: 'confirm', title, text, ok, resolve, cancelFirst: true }; });
}
/** Asks for a text. With `check`, the answer is checked before the dialog
 *  closes: a problem it names shows in the dialog, which stays open with
 *  the text typed. */
/** `select`: the part of the value selected at first (all of it unless said); `hint`: a line under the field. */
export function promptDialog(title: string, label: string, value = '', ok = 'OK',
  check?: (v: string) => Promise<string | null>, more: { select?: [number, number]; hint?: string } = {}): Promise<string | null> {
  return new Promise((resolve) => { dialog.value = { kind: 'prompt', title, label, value, ok, resolve, check, ...more }; });
}
export function choiceDialog(title: string, text: string, choices: string[]): Promise<number> {
  return new Promise((resolve) => { dialog.value = { kind: 'choice', title, text, choices, resolve }; });
}
export async function textDialog(title: string, body: string, markdown = false, ok?: string): Promise<void> {
  // Markdown is rendered before the dialog opens (the renderer loads on first
  // use), so the dialog never changes its size under the pointer.
  const html = markdown ? await import('./docs/safe_html').then((m) => m.renderMarkdown(body, ''), () => undefined) : undefined;
  return new Promise((resolve) => { dialog.value = { kind: 'text', title, body, html, resolve, ok }; });
}
export function diffDialog(title: string, before: string, after: string): Promise<void> {
  return new Promise((resolve) => { dialog.value = { kind: 'diff', title, before, after, resolve }; });
}

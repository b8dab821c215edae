// The page's state: preferences, the open project and document, notices and
// background progress. Views read these signals; actions live in actions.ts.
import { signal, computed } from '@preact/signals';
import type { Preferences, TreeNode } from './types';

export const prefs = signal<Preferences | null>(null);
export const appVersion = signal('');
export const rootPath = signal<string | null>(null);
export const tree = signal<TreeNode[]>([]);
export const selectedPath = signal<string | null>(null);

/** The document in the centre. */
export type OpenDoc = {
  path: string;
  kind: 'markdown' | 'text' | 'pdf' | 'docx' | 'image' | 'other';
  saved: string;       // the text as last read or saved
  text: string;        // the editor's text
  jumpLine?: number;   // 1-based line to show once
  jumpSeq?: number;
};
export const doc = signal<OpenDoc | null>(null);
export const dirty = computed(() => !!doc.value && doc.value.text !== doc.value.saved);
export const docRevision = signal(0); // bumped when the file changed under the editor

export type Notice = { id: number; kind: 'error' | 'info' | 'warning'; text: string };
export const notices = signal<Notice[]>([]);
let noticeSeq = 0;
export function notify(kind: Notice['kind'], text: string, ms = kind === 'error' ? 0 : 6000) {
  const id = ++noticeSeq;
  notices.value = [...notices.value, { id, kind, text }];
  if (ms > 0) setTimeout(() => dismissNotice(id), ms);
}
export function dismissNotice(id: number) {
  notices.value = notices.value.filter((n) => n.id !== id);
}

export type Progress = { label: string; done: number; total: number; current?: string };
export const textCacheProgress = signal<Progress | null>(null);
export const semanticProgress = signal<Progress | null>(null);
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

export type Dialog =
  | { kind: 'confirm'; title: string; text: string; ok: string; danger?: boolean; resolve: (ok: boolean) => void; extra?: string }
  | { kind: 'prompt'; title: string; label: string; value: string; ok: string; resolve: (v: string | null) => void }
  | { kind: 'choice'; title: string; text: string; choices: string[]; resolve: (i: number) => void }
  | { kind: 'text'; title: string; body: string; html?: string; resolve: () => void; ok?: string }
  | { kind: 'diff'; title: string; before: string; after: string; resolve: () => void };
export const dialog = signal<Dialog | null>(null);

export function confirmDialog(title: string, text: string, ok = 'OK', danger = false, extra?: string): Promise<boolean> {
  return new Promise((resolve) => { dialog.value = { kind: 'confirm', title, text, ok, danger, resolve, extra }; });
}
export function promptDialog(title: string, label: string, value = '', ok = 'OK'): Promise<string | null> {
  return new Promise((resolve) => { dialog.value = { kind: 'prompt', title, label, value, ok, resolve }; });
}
export function choiceDialog(title: string, text: string, choices: string[]): Promise<number> {
  return new Promise((resolve) => { dialog.value = { kind: 'choice', title, text, choices, resolve }; });
}
export async function textDialog(title: string, body: string, markdown = false, ok?: string): Promise<void> {
  // Markdown is rendered before the dialog opens (the renderer loads on first
  // use), so the dialog never changes its size under the pointer.
  const html = markdown ? await import('./docs/preview').then((m) => m.renderMarkdown(body, ''), () => undefined) : undefined;
  return new Promise((resolve) => { dialog.value = { kind: 'text', title, body, html, resolve, ok }; });
}
export function diffDialog(title: string, before: string, after: string): Promise<void> {
  return new Promise((resolve) => { dialog.value = { kind: 'diff', title, before, after, resolve }; });
}

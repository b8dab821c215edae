// Following links to notes and to their headings. A wiki link's heading part
// matches a heading's text (letters compared without case); a Markdown
// link's anchor matches the heading's slug, as the link graph judges them.
// A wiki link means what it means in the note it stands in: where several
// notes share its name, the one nearest that note.
import { invoke, invokeIfPresent, errorText } from './bridge';
import { doc, notify, currentText, previewHeading, graphRevision, confirmDialog } from './store';
import { openDocument } from './docs/opening';
import { newFileProblem, openCreatedFile } from './files/file_actions';
import { parentOf } from './files/tree';
import { allFiles, fold, type NoteFile } from './notes';
import type { FileGraphContext, GraphHeading } from './types';

// The spelling rules live apart, so that the preview's worker shares them.
export { headingSlug, splitAnchor } from './link_names';
import { headingSlug, splitAnchor } from './link_names';

const headingLine = /^(#{1,6})\s+(.+?)(?:\s+#+)?$/;
const fenceLine = /^\s{0,3}(`{3,}|~{3,})/;

/** The headings of a text, outside fenced code, with 0-based lines. */
export function headingsOf(text: string): GraphHeading[] {
  const out: GraphHeading[] = [];
  let fence: string | null = null;
  let line = 0;
  for (let start = 0; start <= text.length; line++) {
    let end = text.indexOf('\n', start);
    if (end < 0) end = text.length;
    const l = text.slice(start, end).replace(/\r$/, '');
    const f = fenceLine.exec(l);
    if (f) {
      if (fence === null) fence = f[1][0]; else if (f[1][0] === fence) fence = null;
    } else if (fence === null && l.startsWith('#')) {
      const m = headingLine.exec(l);
      if (m) out.push({ text: m[2].trim(), level: m[1].length, line });
    }
    if (end === text.length) break;
    start = end + 1;
  }
  return out;
}

const asciiFold = (s: string) => s.replace(/[A-Z]/g, (c) => c.toLowerCase());

/** The heading an anchor names: by text for wiki links (then by slug, as
 *  people also write them), by slug for Markdown links. */
export function findHeading(headings: GraphHeading[], anchor: string, wiki: boolean): GraphHeading | null {
  const a = anchor.trim();
  if (wiki) {
    const byText = headings.find((h) => asciiFold(h.text) === asciiFold(a));
    if (byText) return byText;
  }
  const slug = wiki ? headingSlug(a) : a.toLowerCase();
  return headings.find((h) => headingSlug(h.text) === slug) ?? null;
}

/** The headings of a file: the open document's from its live text, others
 *  from the link graph, or from the file itself when the graph has none yet. */
export async function headingsOfFile(path: string): Promise<GraphHeading[]> {
  if (doc.value?.path === path) return headingsOf(currentText());
  const ctx = await invokeIfPresent<FileGraphContext>('get_file_graph_context', { filePath: path }).catch(() => undefined);
  if (ctx?.headings?.length) return ctx.headings;
  const text = await invoke<string>('read_file', { path }).catch(() => '');
  return headingsOf(text);
}

/** The file a wiki target names in the note at `source` (the open document
 *  unless said), by the graph's resolution, for text saved or not; without
 *  the graph, a file of that name in the tree. */
export async function resolveWikiTarget(target: string, source = doc.value?.path): Promise<string | null> {
  const key = await invokeIfPresent<string | null>('resolve_wiki_link_command', source ? { target, sourcePath: source } : { target });
  if (key !== undefined) return key;
  const want = fold(target.replace(/\.md$/i, ''));
  const hit = allFiles.value.find((f) => fold(f.linkName) === want || fold(f.path.replace(/\.md$/i, '')) === want);
  return hit?.path ?? null;
}

/** Whether a wiki link in the note at `source` leads to a file, asked once
 *  per note and target until the graph changes. */
const leads = new Map<string, Promise<boolean>>();
let leadsFor = -1;
export function wikiLinkLeads(raw: string, source: string): Promise<boolean> {
  if (leadsFor !== graphRevision.value) { leads.clear(); leadsFor = graphRevision.value; }
  const [target] = splitAnchor(raw);
  if (!target) return Promise.resolve(true);
  const key = source + '\n' + target;
  if (!leads.has(key)) leads.set(key, resolveWikiTarget(target, source).then((k) => k !== null, () => true));
  return leads.get(key)!;
}

const noteName = (f: NoteFile) => (f.isNote ? f.name.replace(/\.(md|markdown|txt)$/i, '') : f.name);
const folderCount = (path: string) => path.split('/').length - 1;

/** How many leading folders `path` has in common with `folder` (its "/" kept). */
function sharedFolders(folder: string, path: string): number {
  let shared = 0;
  for (let i = 0; i < folder.length && i < path.length && folder[i] === path[i]; i++) if (folder[i] === '/') shared++;
  return shared;
}

/** The order of files that bear one name, nearest first, as the name alone
 *  resolves from the note at `source` in the graph: a file whose path is the
 *  name (plus ".md" or ".txt") first; else the most leading folders in
 *  common with the note, then the fewest folders, then the first path. */
export function nearestFirst(source: string): (a: NoteFile, b: NoteFile) => number {
  const folder = source.slice(0, source.lastIndexOf('/') + 1);
  const exact = (f: NoteFile) => [noteName(f), noteName(f) + '.md', noteName(f) + '.txt'].includes(f.path) ? 0 : 1;
  return (a, b) => exact(a) - exact(b) || sharedFolders(folder, b.path) - sharedFolders(folder, a.path)
    || folderCount(a.path) - folderCount(b.path) || (a.path < b.path ? -1 : a.path > b.path ? 1 : 0);
}

/** Of files that bear one name, the one the name alone leads to from the
 *  note at `source`, as the graph resolves it (nearestFirst). */
function nearestNamesake(source: string, namesakes: NoteFile[]): NoteFile | undefined {
  const nearer = nearestFirst(source);
  let best: NoteFile | undefined;
  for (const f of namesakes) if (!best || nearer(f, best) < 0) best = f;
  return best;
}

/** What "[[" completion writes for a file from the note at `source`: its
 *  link name (the path when other files bear its name), but the bare name
 *  for the namesake that name leads to from there. */
export function linkNamesFrom(source: string, files: NoteFile[]): (f: NoteFile) => string {
  const shared = new Map<string, NoteFile[]>();
  for (const f of files) {
    if (f.linkName === noteName(f)) continue;  // no other file bears its name
    const key = fold(noteName(f));
    (shared.get(key) ?? shared.set(key, []).get(key)!).push(f);
  }
  const bare = new Set<string>();
  for (const group of shared.values()) {
    const near = nearestNamesake(source, group);
    if (near) bare.add(near.path);
  }
  return (f) => (bare.has(f.path) ? noteName(f) : f.linkName);
}

/** A link's relative path, from the folder of the document that holds it. */
export { resolveRelative } from './paths';

/** Opens the file a link names, at its heading when the link names one.
 *  `path` is the resolved file, or null for the open document itself. */
export async function openAt(path: string | null, anchor: string | null, wiki: boolean) {
  const file = path ?? doc.value?.path;
  if (!file) return;
  let heading: GraphHeading | null = null;
  if (anchor) {
    heading = findHeading(await headingsOfFile(file), anchor, wiki);
    if (!heading) notify('info', `“${anchor}” is not a heading of ${file}; it opens at the top.`);
  }
  await openDocument(file, heading ? heading.line + 1 : undefined);
  if (heading && doc.value?.path === file) previewHeading.value = { docId: doc.value.id, slug: headingSlug(heading.text) };
}

/** Follows a wiki link written as target, target#heading or #heading in the
 *  note at `source` (the open document unless said). */
export async function followWikiLink(raw: string, source = doc.value?.path) {
  const [target, anchor] = splitAnchor(raw);
  try {
    if (!target) { await openAt(null, anchor, true); return; }
    const key = await resolveWikiTarget(target, source);
    if (key) await openAt(key, anchor, true);
    else await offerNewNote(target, newNotePathFor(target, source));
  } catch (e) {
    notify('error', `The link “${raw}” could not be followed: ${errorText(e)}`);
  }
}

/** Files a link may name that are not notes: a link to one that is missing makes no note. */
const otherKinds = /\.(pdf|docx?|png|jpe?g|gif|webp|svg|bmp|mp3|mp4|webm|csv|json|canvas|html?)$/i;

/** Where the note that a link names would be made: a bare name beside the
 *  linking note, a name with folders at that path from the project folder;
 *  ".md" added unless it is there. null for a link that cannot name a new note. */
export function newNotePathFor(target: string, source: string | undefined): string | null {
  const t = target.trim().replace(/^\/+/, '');
  if (!t || t.split('/').some((seg) => seg === '..' || seg === '.' || !seg.trim()) || otherKinds.test(t)) return null;
  const file = /\.(md|markdown|txt)$/i.test(t) ? t : t + '.md';
  if (t.includes('/')) return file;
  const folder = source ? parentOf(source) : '';
  return folder ? `${folder}/${file}` : file;
}

/** A link that leads to no note offers to make it, and opens it once made. */
export async function offerNewNote(target: string, path: string | null) {
  if (!path) { notify('warning', `No document is named “${target}” yet.`); return; }
  const make = await confirmDialog('Create the note?', `No note is named “${target}” yet. Create ${path} and open it?`, 'Create note');
  if (!make) return;
  const folder = parentOf(path), name = path.slice(path.lastIndexOf('/') + 1);
  const problem = await newFileProblem(folder, name);
  if (problem) { notify('error', problem); return; }
  await openCreatedFile(folder, name);
}

// The project's files as one list, with the name a wiki link uses for each,
// and the fuzzy match that quick open, the files filter and link completion
// share.
import { computed } from '@preact/signals';
import { tree } from './store';
import type { TreeNode } from './types';

export type NoteFile = {
  path: string;
  name: string;       // the last component
  folder: string;     // the path before it, '' at the top
  linkName: string;   // what [[…]] writes for it: the name without .md, or the path when the name is not unique
  isNote: boolean;    // Markdown or plain text
  key: string;        // the path folded for matching (matchFold)
  nameKey: string;    // the name folded for matching (matchFold)
  order: number;      // its place among the files by path, for hits that score alike
};

const noteExt = /\.(md|markdown|txt)$/i;

/** Lower case in the composed Unicode form: names typed and names on disk compare alike. */
export function fold(s: string): string {
  return s.normalize('NFC').toLowerCase();
}

/** fold, and without accents and other marks: what a person types to find
 *  a name ("seguranca" finds "Segurança"), for matching only. A mark that
 *  stands alone keeps its place, so a name never folds to nothing. */
export function matchFold(s: string): string {
  return s.normalize('NFD').replace(/(\P{M})\p{M}+/gu, '$1').normalize('NFC').toLowerCase();
}

function flatten(nodes: TreeNode[], out: TreeNode[]) {
  for (const n of nodes) {
    if (n.is_directory) { if (n.children) flatten(n.children, out); } else out.push(n);
  }
  return out;
}

export const allFiles = computed<NoteFile[]>(() => {
  const files = flatten(tree.value, []);
  const stem = (n: TreeNode) => (noteExt.test(n.name) ? n.name.replace(noteExt, '') : n.name);
  const count = new Map<string, number>();
  for (const f of files) count.set(fold(stem(f)), (count.get(fold(stem(f))) ?? 0) + 1);
  const out = files.map((f) => {
    const isNote = noteExt.test(f.name);
    const s = stem(f);
    const unique = (count.get(fold(s)) ?? 0) < 2;
    const linkName = unique ? s : isNote ? f.path.replace(/\.(md|markdown|txt)$/, '') : f.path;
    const i = f.path.lastIndexOf('/');
    return { path: f.path, name: f.name, folder: i < 0 ? '' : f.path.slice(0, i), linkName, isNote, key: matchFold(f.path), nameKey: matchFold(f.name), order: 0 };
  });
  // The order by path is found once here, not at each key typed: hits that
  // score alike then sort by a number.
  out.slice().sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0)).forEach((f, i) => { f.order = i; });
  return out;
});

/** Characters after which a letter starts a word. */
const wordBreaks = ' \t\n/_-.';

/** How well a query matches a file: its letters in order, better when they
 *  run together, start words or fall in the name. null when they do not all occur. */
export function matchScore(query: string, f: NoteFile): number | null {
  if (!query) return 0;
  const key = f.key;
  const nameStart = key.length - f.nameKey.length;
  let score = 0, at = 0, last = -2;
  for (const ch of query) {
    if (ch === ' ') continue;
    const i = key.indexOf(ch, at);
    if (i < 0) return null;
    score += 1;
    if (i === last + 1) score += 3;
    if (i === nameStart || i === 0 || wordBreaks.includes(key[i - 1])) score += 4;
    if (i >= nameStart) score += 2;
    last = i;
    at = i + 1;
  }
  // A whole-word hit in the name beats scattered letters.
  const q = query.trim();
  if (q && f.nameKey.includes(q)) score += 10;
  return score - key.length * 0.01;
}

/** The files that match, best first; recently opened files rank higher.
 *  With `matched`, every file that matches is added to it, in the order of
 *  `files` (the ones a text typed further can match). */
export function findFiles(query: string, files: NoteFile[], recent: string[], limit = 50, matched?: NoteFile[]): NoteFile[] {
  const q = matchFold(query.trim());
  const rank = new Map(recent.map((p, i) => [p, recent.length - i]));
  if (!q) {
    const seen = new Set(recent);
    const byPath = new Map(files.map((f) => [f.path, f]));
    const first = recent.flatMap((p) => (byPath.has(p) ? [byPath.get(p)!] : []));
    return [...first, ...files.filter((f) => !seen.has(f.path) && f.isNote)].slice(0, limit);
  }
  const hits: { score: number; f: NoteFile }[] = [];
  for (const f of files) {
    const s = matchScore(q, f);
    if (s === null) continue;
    hits.push({ score: s + (rank.get(f.path) ?? 0) * 0.5 + (f.isNote ? 1 : 0), f });
    matched?.push(f);
  }
  hits.sort((a, b) => b.score - a.score || a.f.order - b.f.order);
  return hits.slice(0, limit).map((h) => h.f);
}

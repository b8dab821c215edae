// The link graph as the drawings need it: read in one request of the back
// end (every note, every link between two notes, the links that lead
// nowhere, the counts), kept until the graph changes, and the graph of one
// note's neighbourhood taken from it.
import { signal } from '@preact/signals';
import { invokeIfPresent } from '../bridge';
import { graphRevision } from '../store';

/** Places of notes by path, as a layout left them. */
export type Places = Map<string, [number, number]>;

export type OverviewNode = { path: string; tags: string[]; links: number; backlinks: number };
export type Overview = {
  nodes: OverviewNode[];
  edges: [number, number][];
  unresolved: { source: string; target: string }[];
  counts: { nodes: number; edges: number; unresolved: number; orphans: number };
};

/** Whether the graph view fills the main area. */
export const graphShown = signal(false);

let cached: { revision: number; data: Promise<Overview | null> } | null = null;
/** The graph of the open project; null from a back end without the request. */
export function loadOverview(): Promise<Overview | null> {
  const revision = graphRevision.peek();
  if (!cached || cached.revision !== revision) {
    const data = invokeIfPresent<Overview>('get_graph_overview').then((r) => r ?? null);
    cached = { revision, data };
    data.catch(() => { if (cached?.data === data) cached = null; });
  }
  return cached.data;
}

/** Lets go of the graph read once no drawing shows it: the next drawing
 *  reads it again rather than the page holding it for good. */
export function forgetOverview() {
  cached = null;
}

/** The folder a path sits in at the top of the project ("" for the root). */
export function topFolder(path: string): string {
  const i = path.indexOf('/');
  return i < 0 ? '' : path.slice(0, i);
}

export function noteName(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1).replace(/\.(md|markdown|mdown|mkd|txt)$/i, '');
}

// Colours that read on both themes, one per top folder, the root's grey.
const palette = ['#4e79a7', '#f28e2b', '#59a14f', '#e15759', '#b07aa1', '#76b7b2', '#edc948', '#ff9da7', '#9c755f', '#86bcb6'];
export const rootColour = '#8a8a8a';
export const unresolvedColour = '#b8b8b8';
/** The colour of a top folder, the same in every drawing. */
export function folderColour(folder: string): string {
  if (!folder) return rootColour;
  let h = 0;
  for (let i = 0; i < folder.length; i++) h = (h * 31 + folder.charCodeAt(i)) >>> 0;
  return palette[h % palette.length];
}

const neighbourLists = new WeakMap<Overview, Map<number, number[]>>();
/** Each note's neighbours either way, made once per graph read. */
function neighboursOf(data: Overview): Map<number, number[]> {
  let near = neighbourLists.get(data);
  if (near) return near;
  const made = new Map<number, number[]>();
  const add = (a: number, b: number) => { let l = made.get(a); if (!l) made.set(a, l = []); l.push(b); };
  for (const [a, b] of data.edges) { add(a, b); add(b, a); }
  neighbourLists.set(data, made);
  return made;
}

/** The positions of the notes within `depth` links of `path` (links and
 *  backlinks alike), the note itself first. */
export function neighbourhood(data: Overview, path: string, depth: number): { nodes: number[]; edges: [number, number][] } {
  const start = data.nodes.findIndex((n) => n.path === path);
  if (start < 0) return { nodes: [], edges: [] };
  const near = neighboursOf(data);
  const seen = new Set([start]);
  let ring = [start];
  for (let d = 0; d < depth; d++) {
    const next: number[] = [];
    for (const n of ring) for (const m of near.get(n) ?? []) if (!seen.has(m)) { seen.add(m); next.push(m); }
    ring = next;
  }
  return { nodes: [...seen], edges: data.edges.filter(([a, b]) => seen.has(a) && seen.has(b)) };
}

/** Where the notes stood when the project's graph was last laid out; none
 *  from a back end without the store, or when it cannot be read (the graph
 *  is then laid out afresh). */
export async function loadPlaces(): Promise<Places | undefined> {
  try {
    const kept = await invokeIfPresent<{ positions: Record<string, [number, number]> }>('get_graph_layout');
    if (!kept || typeof kept.positions !== 'object' || !kept.positions) return undefined;
    const out: Places = new Map();
    for (const [path, at] of Object.entries(kept.positions)) {
      if (Array.isArray(at) && Number.isFinite(at[0]) && Number.isFinite(at[1])) out.set(path, [at[0], at[1]]);
    }
    return out.size ? out : undefined;
  } catch {
    return undefined;
  }
}

/** Keeps the notes' places for the next drawing; a failure costs only the
 *  next first frame's look, so it is not told. */
export function keepPlaces(places: Places) {
  const positions: Record<string, [number, number]> = {};
  for (const [path, [x, y]] of places) positions[path] = [Math.round(x * 100) / 100, Math.round(y * 100) / 100];
  invokeIfPresent('save_graph_layout', { positions }).catch(() => undefined);
}

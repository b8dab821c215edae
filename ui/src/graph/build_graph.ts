// The graphology graph a drawing shows, made from the overview the back end
// answered: every note a node where the last layout left it (a new note
// beside its neighbours, the rest grouped by top folder), every link an edge.
import Graph from 'graphology';
import { type Overview, type Places, topFolder, noteName, folderColour, unresolvedColour } from './graph_data';

export type NodeAttrs = {
  label: string; x: number; y: number; size: number; color: string;
  path: string; folder: string; tags: string[]; orphan: boolean; unresolved: boolean;
};


export type DrawOptions = {
  /** Positions of the notes to draw; all when absent. */
  only?: number[];
  /** A note drawn larger, at the centre to start with. */
  centre?: string;
  /** The links that lead nowhere become nodes of their own. */
  withUnresolved?: boolean;
  /** Where the notes stood in the last layout: they start there. */
  places?: Places;
  /** How long the layout runs at most, in milliseconds. */
  layoutMs?: number;
  onOpen: (path: string) => void;
  /** Called after the first frame is drawn. */
  onFirstFrame?: () => void;
  /** Called once the layout has stopped by itself. */
  onLaidOut?: () => void;
};

/** Large enough to point at: the renderer finds the note under the mouse
 *  in a picture at half the resolution, where a smaller dot is lost. */
function nodeSize(degree: number, order: number): number {
  return Math.min(20, (order > 2000 ? 3 : 5) + Math.sqrt(degree) * 1.6);
}

/** The links between shown notes, from `from` up to `until` in the back
 *  end's list; the position reached is answered. The list is sorted and
 *  holds each pair once, so a repeat is told by the pair before it: no
 *  lookup of the graph's edges for each of tens of thousands of links. */
export function addLinks(g: Graph, edges: [number, number][], some: boolean, from = 0, until = edges.length): number {
  const end = Math.min(until, edges.length);
  let pa = from > 0 ? edges[from - 1][0] : -1, pb = from > 0 ? edges[from - 1][1] : -1;
  for (let i = from; i < end; i++) {
    const [a, b] = edges[i];
    if (a === b || (a === pa && b === pb)) continue;
    pa = a; pb = b;
    const s = String(a), t = String(b);
    if (some && (!g.hasNode(s) || !g.hasNode(t) || g.hasEdge(s, t))) continue;
    try { g.addEdge(s, t, { size: 0.6 }); } catch { /* a pair repeated out of order: drawn once */ }
  }
  return end;
}

/** The notes alone: each where the last layout left it, the others grouped
 *  by top folder on a circle, each group a small disc, so the first frame
 *  already shows the project's shape before the layout has moved anything. */
export function buildNodes(data: Overview, opts: DrawOptions): { graph: Graph; placed: number } {
  const g = new Graph({ type: 'directed', multi: false, allowSelfLoops: false });
  const chosen = opts.only ?? data.nodes.map((_, i) => i);
  const folders = [...new Set(chosen.map((i) => topFolder(data.nodes[i].path)))].sort();
  const folderAt = new Map(folders.map((f, i) => [f, i]));
  const spread = Math.sqrt(chosen.length) * 10;
  const random = seeded(chosen.length);
  const kept = opts.places;
  let placed = 0;
  for (const i of chosen) {
    const n = data.nodes[i];
    const folder = topFolder(n.path);
    const angle = (2 * Math.PI * (folderAt.get(folder) ?? 0)) / Math.max(1, folders.length);
    const r = folders.length > 1 ? spread : 0;
    const isCentre = n.path === opts.centre;
    const degree = n.links + n.backlinks;
    const at = kept?.get(n.path);
    if (at) placed++;
    g.addNode(String(i), {
      label: noteName(n.path), path: n.path, folder, tags: n.tags, orphan: degree === 0, unresolved: false,
      x: at ? at[0] : isCentre ? 0 : r * Math.cos(angle) + (random() - 0.5) * spread,
      y: at ? at[1] : isCentre ? 0 : r * Math.sin(angle) + (random() - 0.5) * spread,
      size: nodeSize(degree, chosen.length) + (isCentre ? 4 : 0), color: folderColour(folder),
    } satisfies NodeAttrs);
  }
  return { graph: g, placed };
}

/** What follows the links: a note new since the last layout goes beside the
 *  notes it links with, and the links that lead nowhere become nodes of
 *  their own when asked for. */
export function finishGraph(g: Graph, data: Overview, opts: DrawOptions, placed: number) {
  const kept = opts.places;
  const random = seeded(g.order + 1);
  const spread = Math.sqrt(g.order) * 10;
  if (kept && placed) {
    // New notes: the middle of their neighbours that have a place, a little apart.
    g.forEachNode((key, a) => {
      if (kept.has(a.path)) return;
      let x = 0, y = 0, n = 0;
      g.forEachNeighbor(key, (_, b) => { if (kept.has(b.path)) { x += b.x; y += b.y; n++; } });
      if (n) g.mergeNodeAttributes(key, { x: x / n + (random() - 0.5) * 4, y: y / n + (random() - 0.5) * 4 });
    });
  }
  if (opts.withUnresolved) {
    const byPath = new Map<string, string>();
    g.forEachNode((key, a) => { byPath.set(a.path, key); });
    for (const u of data.unresolved) {
      const from = byPath.get(u.source);
      if (!from) continue;
      const key = 'unresolved:' + u.target;
      if (!g.hasNode(key)) {
        const near = g.getNodeAttributes(from);
        g.addNode(key, {
          label: u.target, path: '', folder: '', tags: [], orphan: false, unresolved: true,
          x: near.x + (random() - 0.5) * spread * 0.2, y: near.y + (random() - 0.5) * spread * 0.2, size: 4, color: unresolvedColour,
        } satisfies NodeAttrs);
      }
      if (!g.hasEdge(from, key)) g.addEdge(from, key, { size: 0.5, color: unresolvedColour });
    }
  }
}

/** A whole graph in one go: the notes, their links, and what follows them. */
export function buildGraph(data: Overview, opts: DrawOptions, withLinks = true): { graph: Graph; placed: number } {
  const built = buildNodes(data, opts);
  if (withLinks) {
    addLinks(built.graph, data.edges, !!opts.only);
    finishGraph(built.graph, data, opts, built.placed);
  }
  return built;
}

/** The same scatter every time for the same graph: a drawing that opens
 *  again looks as it did. */
function seeded(seed: number): () => number {
  let s = (seed * 2654435761) >>> 0 || 1;
  return () => { s ^= s << 13; s ^= s >>> 17; s ^= s << 5; return ((s >>> 0) % 100000) / 100000; };
}


// One drawing of the link graph, shared by the graph view and the local
// graph panel: a sigma renderer (WebGL) over a graphology graph. The first
// frame comes from places that need no waiting (those the last layout left,
// kept for the project; a new note beside its neighbours; the rest by top
// folder), and ForceAtlas2 refines them afterwards in a worker that hands
// the places back now and then. While the view moves, links and names are
// left out; names show only where they fit, and for a hovered note's
// nearest neighbours. Hover shows a note's name and its neighbours, a click
// opens the note, and the view zooms and pans by mouse and by keys.
import Graph from 'graphology';
import Sigma from 'sigma';
import { EdgeLineProgram } from 'sigma/rendering';
import { inferSettings } from 'graphology-layout-forceatlas2';
import defaults from 'graphology-layout-forceatlas2/defaults';
import { graphToByteArrays } from 'graphology-layout-forceatlas2/helpers';
import { type Overview, type Places, topFolder, noteName, folderColour, unresolvedColour } from './graph_data';

export type { Places };
import type { LayoutReply, LayoutRequest } from './layout_protocol';

export type NodeAttrs = {
  label: string; x: number; y: number; size: number; color: string;
  path: string; folder: string; tags: string[]; orphan: boolean; unresolved: boolean;
};


export type Drawing = {
  renderer: Sigma;
  graph: Graph;
  /** Which nodes show: the others are hidden, with their edges. */
  setFilter: (shows: ((attrs: NodeAttrs) => boolean) | null) => void;
  /** The notes' places now, by path. */
  places: () => Places;
  /** Stops the layout and frees the renderer. */
  kill: () => void;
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

/** A graph this large moves on thin lines (one GL line each, not a quad). */
const manyEdges = 5000;
/** Neighbours of a hovered note named at most (the most linked ones). */
const namedNeighbours = 12;

/** Large enough to point at: the renderer finds the note under the mouse
 *  in a picture at half the resolution, where a smaller dot is lost. */
function nodeSize(degree: number, order: number): number {
  return Math.min(20, (order > 2000 ? 3 : 5) + Math.sqrt(degree) * 1.6);
}

/** A graph whose notes start where the last layout left them; a note new
 *  since then beside the notes it links with; the others grouped by top
 *  folder on a circle, each group a small disc, so the first frame already
 *  shows the project's shape before the layout has moved anything. */
function buildGraph(data: Overview, opts: DrawOptions, withLinks = true): { graph: Graph; placed: number } {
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
  if (withLinks) for (const [a, b] of data.edges) {
    const s = String(a), t = String(b);
    if (g.hasNode(s) && g.hasNode(t) && !g.hasEdge(s, t)) g.addEdge(s, t, { size: 0.6 });
  }
  if (kept && placed) {
    // New notes: the middle of their neighbours that have a place, a little apart.
    g.forEachNode((key, a) => {
      if (kept.has(a.path)) return;
      let x = 0, y = 0, n = 0;
      g.forEachNeighbor(key, (_, b) => { if (kept.has(b.path)) { x += b.x; y += b.y; n++; } });
      if (n) g.mergeNodeAttributes(key, { x: x / n + (random() - 0.5) * 4, y: y / n + (random() - 0.5) * 4 });
    });
  }
  if (opts.withUnresolved && withLinks) {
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
  return { graph: g, placed };
}

/** The same scatter every time for the same graph: a drawing that opens
 *  again looks as it did. */
function seeded(seed: number): () => number {
  let s = (seed * 2654435761) >>> 0 || 1;
  return () => { s ^= s << 13; s ^= s >>> 17; s ^= s << 5; return ((s >>> 0) % 100000) / 100000; };
}

/** A hovered note's name on a box of the page's own colours (the
 *  renderer's own box is white, where the dark theme's light text vanishes). */
function drawHover(container: HTMLElement) {
  const style = getComputedStyle(container);
  const text = style.color || '#222';
  const box = style.getPropertyValue('--panel').trim() || '#fff';
  const edge = style.getPropertyValue('--line').trim() || '#ccc';
  return (context: CanvasRenderingContext2D, data: { x: number; y: number; size: number; label?: string | null }, settings: { labelSize: number; labelFont: string; labelWeight: string }) => {
    const size = settings.labelSize;
    context.font = `${settings.labelWeight} ${size}px ${settings.labelFont}`;
    const label = data.label ?? '';
    const width = label ? context.measureText(label).width + 12 : 0;
    const h = Math.max(size + 8, data.size * 2 + 4);
    context.fillStyle = box;
    context.strokeStyle = edge;
    context.beginPath();
    context.rect(data.x - data.size - 2, data.y - h / 2, data.size * 2 + 4 + width, h);
    context.fill();
    context.stroke();
    if (label) {
      context.fillStyle = text;
      context.fillText(label, data.x + data.size + 6, data.y + size / 3);
    }
  };
}

/** ForceAtlas2 over the graph in a worker; the places come back every
 *  `every` ms and go into the graph in one update each. */
function startLayout(graph: Graph, ms: number, onPlaces: (done: boolean) => void): { stop: () => void } {
  const settings = {
    ...defaults, ...inferSettings(graph),
    // Strong gravity keeps notes without links near the rest rather than
    // pushed out to the edges, where they would shrink the drawing.
    strongGravityMode: true, gravity: 0.5, barnesHutOptimize: graph.order > 400, slowDown: graph.order > 2000 ? 5 : 2,
  };
  const { nodes, edges } = graphToByteArrays(graph, () => 1);
  const worker = new Worker('/graph-layout-worker.js');
  let over = false;
  worker.onmessage = (ev: MessageEvent<LayoutReply>) => {
    if (over) return;
    const { positions, done } = ev.data;
    let i = 0;
    graph.updateEachNodeAttributes((_, a) => {
      a.x = positions[i++]; a.y = positions[i++];
      return a;
    }, { attributes: ['x', 'y'] });
    if (done) { over = true; worker.terminate(); }
    onPlaces(done);
  };
  // Each hand-back has the renderer go over every link again: a large graph
  // takes the places once, when the layout stops.
  const every = graph.size > 50000 ? ms : graph.order > 2000 ? 1500 : graph.order > 300 ? 400 : 60;
  worker.postMessage({ kind: 'start', nodes, edges, settings, ms, every } satisfies LayoutRequest, [nodes.buffer, edges.buffer]);
  return { stop: () => { if (!over) { over = true; worker.terminate(); } } };
}

/** Frames the camera so that every shown node and its name are inside the
 *  view with a margin: names run to the right of their nodes, which the
 *  renderer's own framing (nodes only) leaves cut at the right edge. */
export function fitToView(renderer: Sigma, margin = 12) {
  // Names keep their size as the view zooms: a few rounds bring the frame close.
  for (let round = 0; round < 8; round++) if (!fitOnce(renderer, margin)) break;
}

/** One framing step; false once nothing is left to change. */
function fitOnce(renderer: Sigma, margin: number): boolean {
  const graph = renderer.getGraph();
  const { width, height } = renderer.getDimensions();
  if (!graph.order || width < 2 * margin + 10 || height < 2 * margin + 10) return false;
  const context = document.createElement('canvas').getContext('2d');
  const size = renderer.getSetting('labelSize'), font = renderer.getSetting('labelFont');
  if (context) context.font = `${renderer.getSetting('labelWeight')} ${size}px ${font}`;
  const camera = renderer.getCamera();
  let left = Infinity, right = -Infinity, top = Infinity, bottom = -Infinity;
  graph.forEachNode((key) => {
    const d = renderer.getNodeDisplayData(key);
    if (!d || d.hidden) return;
    // The renderer keeps its nodes' places in framed coordinates, those of
    // the camera; its matrix follows the camera only at the next frame.
    const p = renderer.framedGraphToViewport(d, { cameraState: camera.getState() }), r = renderer.scaleSize(d.size);
    const label = d.label && context ? context.measureText(d.label).width + r + 4 : 0;
    left = Math.min(left, p.x - r); right = Math.max(right, p.x + r + label);
    top = Math.min(top, p.y - Math.max(r, size / 2)); bottom = Math.max(bottom, p.y + Math.max(r, size / 2));
  });
  if (!Number.isFinite(left)) return false;
  const scale = Math.min(5, Math.max(0.2, (right - left) / (width - 2 * margin), (bottom - top) / (height - 2 * margin)));
  const centre = renderer.viewportToFramedGraph({ x: (left + right) / 2, y: (top + bottom) / 2 });
  camera.setState({ x: centre.x, y: centre.y, ratio: camera.ratio * scale });
  return Math.abs(scale - 1) > 0.02 || Math.abs((left + right) / 2 - width / 2) > 2 || Math.abs((top + bottom) / 2 - height / 2) > 2;
}

/** Links past which the first frame shows the notes alone: the links follow
 *  in a second drawing, so that the first frame never waits for them. */
const linksLater = 50000;

export function drawGraph(container: HTMLElement, data: Overview, opts: DrawOptions): Drawing {
  const later = !opts.only && data.edges.length > linksLater;
  const built = buildGraph(data, opts, !later);
  let graph = built.graph;
  const placed = built.placed;
  let hovered: string | null = null;
  let near = new Set<string>();
  let named = new Set<string>();
  /** Nodes the filter hides; an edge is hidden with either end. */
  let hidden = new Set<string>();
  let shows: ((a: NodeAttrs) => boolean) | null = null;
  const large = later || graph.size > manyEdges;

  const renderer = new Sigma(graph, container, {
    // Every name in a small graph; in a large one, those of the notes most
    // linked, each only where it has room (one to a cell of the grid).
    labelRenderedSizeThreshold: graph.order > 2000 ? 8 : graph.order > 300 ? 6 : 0,
    labelDensity: graph.order > 300 ? 0.6 : 1,
    labelGridCellSize: 120,
    labelColor: { color: getComputedStyle(container).color || '#333' },
    labelFont: 'Inter, Cantarell, "DejaVu Sans", sans-serif',
    defaultDrawNodeHover: drawHover(container),
    defaultEdgeColor: '#9aa0a6',
    ...(large ? { edgeProgramClasses: { line: EdgeLineProgram } } : {}),
    // Software rendering draws tens of thousands of edges slowly: the view
    // moves without links and names and draws them again where it stops.
    hideEdgesOnMove: true,
    hideLabelsOnMove: true,
    zIndex: true,
    // The reducers run for the nodes and edges a change touches: with
    // nothing hovered or filtered they hand the item back as it is.
    nodeReducer: (key, attrs) => {
      if (!hovered && !hidden.size) return attrs;
      if (hidden.has(key)) return { ...attrs, hidden: true };
      if (!hovered) return attrs;
      if (key === hovered || near.has(key)) return { ...attrs, highlighted: true, zIndex: 2, forceLabel: key === hovered || named.has(key) };
      return { ...attrs, color: '#c9c9c9', label: '', zIndex: 0 };
    },
    edgeReducer: (key, attrs) => {
      if (!hovered && !hidden.size) return attrs;
      const s = graph.source(key), t = graph.target(key);
      if (hidden.has(s) || hidden.has(t)) return { ...attrs, hidden: true };
      if (!hovered) return attrs;
      if (s === hovered || t === hovered) return { ...attrs, color: '#3b6fd8', size: 1.4, zIndex: 1 };
      // A large graph keeps its other links while a note is hovered: hiding
      // them would mean going over every link at each move of the mouse.
      return large ? attrs : { ...attrs, hidden: true };
    },
  });
  (container as any).sigma = renderer; // the window tests find nodes through it

  /** Draws again what a change of these nodes touches: the nodes and their links. */
  const redraw = (nodes: Iterable<string>, allNodes = false) => {
    if (!large) { renderer.refresh({ skipIndexation: true }); return; }
    const edges = new Set<string>();
    const list = allNodes ? graph.nodes() : [...nodes];
    for (const n of nodes) graph.forEachEdge(n, (e) => { edges.add(e); });
    renderer.refresh({ partialGraph: { nodes: list, edges: [...edges] }, skipIndexation: true });
  };

  const hover = (node: string | null) => {
    if (node === hovered) return;
    const before = hovered;
    hovered = node;
    near = new Set(node ? graph.neighbors(node) : []);
    // Only the most linked neighbours are named: a hub's hundreds of names would cover each other.
    named = new Set([...near].sort((a, b) => graph.degree(b) - graph.degree(a)).slice(0, namedNeighbours));
    container.style.cursor = node ? 'pointer' : '';
    // Every node fades or comes back; only the links of the two notes change.
    redraw([before, node].filter((n): n is string => !!n), true);
  };
  const open = (node: string) => {
    const path = graph.getNodeAttribute(node, 'path') as string;
    if (path) opts.onOpen(path);
  };
  /** The shown node under a place of the view, the nearest of several. The
   *  renderer finds it itself where its picture for finding works; with some
   *  software renderers that picture stays blank, so the pointer is also
   *  matched against the nodes' places here (a pass over the nodes takes well
   *  under a millisecond at 10,000). */
  const nodeAt = (x: number, y: number): string | null => {
    let best: string | null = null, bestDistance = Infinity;
    graph.forEachNode((key) => {
      const d = renderer.getNodeDisplayData(key);
      if (!d || d.hidden) return;
      const p = renderer.graphToViewport(d);
      const dist = Math.hypot(p.x - x, p.y - y), r = Math.max(4, renderer.scaleSize(d.size));
      if (dist <= r && dist < bestDistance) { best = key; bestDistance = dist; }
    });
    return best;
  };
  renderer.on('enterNode', ({ node }) => hover(node));
  renderer.on('leaveNode', () => hover(null));
  renderer.on('clickNode', ({ node }) => open(node));
  let moveLater = 0, lastMove = { x: 0, y: 0 };
  renderer.on('moveBody', ({ event }) => {
    lastMove = { x: event.x, y: event.y };
    if (!moveLater) moveLater = requestAnimationFrame(() => { moveLater = 0; hover(nodeAt(lastMove.x, lastMove.y)); });
  });
  renderer.on('clickStage', ({ event }) => { const node = nodeAt(event.x, event.y); if (node) open(node); });
  // The renderer drew the first frame as it was made: it is on screen at the next frame.
  let firstFrame = requestAnimationFrame(() => { firstFrame = 0; opts.onFirstFrame?.(); });

  // Keys: + and - zoom, arrows pan, 0 shows the whole graph again.
  const onKey = (e: KeyboardEvent) => {
    const camera = renderer.getCamera();
    const step = 0.1 * camera.ratio;
    const moves: Record<string, [number, number]> = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, step], ArrowDown: [0, -step] };
    if (e.key === '+' || e.key === '=') camera.animatedZoom({ duration: 150 });
    else if (e.key === '-') camera.animatedUnzoom({ duration: 150 });
    else if (e.key === '0') camera.animatedReset({ duration: 200 });
    else if (moves[e.key]) { const [dx, dy] = moves[e.key]; camera.setState({ x: camera.x + dx, y: camera.y + dy }); }
    else return;
    e.preventDefault();
  };
  container.addEventListener('keydown', onKey);

  // Notes mostly where the last layout left them need only a short refining.
  const settled = placed > 0 && placed >= graph.order * 0.9;
  // Told on the page, so that a test clicks a node once it stands still.
  container.dataset.layout = graph.order > 1 ? 'running' : 'done';
  let layout: { stop: () => void } | null = null;
  let killed = false;
  const lay = () => {
    const ms = opts.layoutMs ?? (settled ? 1500 : Math.min(10000, 3000 + graph.order));
    layout = graph.order > 1 ? startLayout(graph, ms, (done) => {
      if (!done) return;
      container.dataset.layout = 'done';
      opts.onLaidOut?.();
    }) : null;
    if (!layout) container.dataset.layout = 'done';
  };
  if (later) {
    // The notes are on screen: the links join them in one drawing after it.
    const link = () => {
      if (killed) return;
      const full = buildGraph(data, opts, true).graph;
      // Places the notes took meanwhile (none before the layout) are kept.
      full.forEachNode((key) => { if (graph.hasNode(key)) full.mergeNodeAttributes(key, { x: graph.getNodeAttribute(key, 'x'), y: graph.getNodeAttribute(key, 'y') }); });
      const before = graph;
      graph = full;
      hidden = new Set();
      if (shows) graph.forEachNode((key, a) => { if (!shows!(a as NodeAttrs)) hidden.add(key); });
      renderer.setGraph(graph);
      before.clear();
      container.dataset.links = 'drawn';
      lay();
    };
    requestAnimationFrame(() => requestAnimationFrame(() => { window.setTimeout(link, 0); }));
  } else {
    container.dataset.links = 'drawn';
    lay();
  }

  return {
    renderer,
    get graph() { return graph; },
    setFilter: (fn) => {
      shows = fn;
      const next = new Set<string>();
      if (fn) graph.forEachNode((key, a) => { if (!fn(a as NodeAttrs)) next.add(key); });
      const changed: string[] = [];
      for (const k of next) if (!hidden.has(k)) changed.push(k);
      for (const k of hidden) if (!next.has(k)) changed.push(k);
      hidden = next;
      if (changed.length) redraw(changed);
    },
    places: () => {
      const out: Places = new Map();
      graph.forEachNode((_, a) => { if (a.path) out.set(a.path, [a.x, a.y]); });
      return out;
    },
    kill: () => {
      killed = true;
      cancelAnimationFrame(firstFrame);
      cancelAnimationFrame(moveLater);
      layout?.stop();
      container.removeEventListener('keydown', onKey);
      renderer.kill();
      delete (container as any).sigma;
      // The graph's nodes and links go with the drawing, whoever still holds it.
      graph.clear();
    },
  };
}

// One drawing of the link graph, shared by the graph view and the local
// graph panel: a sigma renderer (WebGL) over a graphology graph, laid out by
// ForceAtlas2 in a worker so the page's thread stays free, with hover that
// shows a note's name and its neighbours, a click that opens the note, and
// zoom and pan by mouse and by keys.
import Graph from 'graphology';
import Sigma from 'sigma';
import FA2Layout from 'graphology-layout-forceatlas2/worker';
import { inferSettings } from 'graphology-layout-forceatlas2';
import { type Overview, topFolder, noteName, folderColour, unresolvedColour } from './graph_data';

export type NodeAttrs = {
  label: string; x: number; y: number; size: number; color: string;
  path: string; folder: string; tags: string[]; orphan: boolean; unresolved: boolean;
};

export type Drawing = {
  renderer: Sigma;
  graph: Graph;
  /** Which nodes show: the others are hidden, with their edges. */
  setFilter: (shows: ((attrs: NodeAttrs) => boolean) | null) => void;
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
  /** How long the layout runs at most, in milliseconds. */
  layoutMs?: number;
  onOpen: (path: string) => void;
  /** Called after the first frame is drawn. */
  onFirstFrame?: () => void;
};

/** Large enough to point at: the renderer finds the note under the mouse
 *  in a picture at half the resolution, where a smaller dot is lost. */
function nodeSize(degree: number, order: number): number {
  return Math.min(20, (order > 2000 ? 3 : 5) + Math.sqrt(degree) * 1.6);
}

/** A graph with the notes grouped by top folder on a circle, each group a
 *  small disc, so the first frame already shows the project's shape before
 *  the layout has moved anything. */
function buildGraph(data: Overview, opts: DrawOptions): Graph {
  const g = new Graph({ type: 'directed', multi: false, allowSelfLoops: false });
  const chosen = opts.only ?? data.nodes.map((_, i) => i);
  const folders = [...new Set(chosen.map((i) => topFolder(data.nodes[i].path)))].sort();
  const spread = Math.sqrt(chosen.length) * 10;
  const random = seeded(chosen.length);
  for (const i of chosen) {
    const n = data.nodes[i];
    const folder = topFolder(n.path);
    const angle = (2 * Math.PI * folders.indexOf(folder)) / Math.max(1, folders.length);
    const r = folders.length > 1 ? spread : 0;
    const isCentre = n.path === opts.centre;
    const degree = n.links + n.backlinks;
    g.addNode(String(i), {
      label: noteName(n.path), path: n.path, folder, tags: n.tags, orphan: degree === 0, unresolved: false,
      x: isCentre ? 0 : r * Math.cos(angle) + (random() - 0.5) * spread,
      y: isCentre ? 0 : r * Math.sin(angle) + (random() - 0.5) * spread,
      size: nodeSize(degree, chosen.length) + (isCentre ? 4 : 0), color: folderColour(folder),
    } satisfies NodeAttrs);
  }
  for (const [a, b] of data.edges) {
    const s = String(a), t = String(b);
    if (g.hasNode(s) && g.hasNode(t) && !g.hasEdge(s, t)) g.addEdge(s, t, { size: 0.6 });
  }
  if (opts.withUnresolved) {
    const byPath = new Map<string, string>();
    g.forEachNode((key, a) => { byPath.set(a.path, key); });
    for (const u of data.unresolved) {
      const from = byPath.get(u.source);
      if (!from) continue;
      const key = 'unresolved:' + u.target;
      if (!g.hasNode(key)) {
        g.addNode(key, {
          label: u.target, path: '', folder: '', tags: [], orphan: false, unresolved: true,
          x: (random() - 0.5) * spread * 2, y: (random() - 0.5) * spread * 2, size: 4, color: unresolvedColour,
        } satisfies NodeAttrs);
      }
      if (!g.hasEdge(from, key)) g.addEdge(from, key, { size: 0.5, color: unresolvedColour });
    }
  }
  return g;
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

export function drawGraph(container: HTMLElement, data: Overview, opts: DrawOptions): Drawing {
  const graph = buildGraph(data, opts);
  let hovered: string | null = null;
  let near = new Set<string>();
  let shows: ((a: NodeAttrs) => boolean) | null = null;
  const visible = (key: string) => !shows || shows(graph.getNodeAttributes(key) as NodeAttrs);

  const renderer = new Sigma(graph, container, {
    // Every name in a small graph; in a large one, those of the notes most linked.
    labelRenderedSizeThreshold: graph.order > 2000 ? 10 : graph.order > 300 ? 7 : 0,
    labelColor: { color: getComputedStyle(container).color || '#333' },
    labelFont: 'Inter, Cantarell, "DejaVu Sans", sans-serif',
    defaultDrawNodeHover: drawHover(container),
    defaultEdgeColor: '#9aa0a6',
    // Software rendering draws tens of thousands of edges slowly: a large
    // graph moves without them and draws them again where it stops.
    hideEdgesOnMove: graph.size > 5000,
    zIndex: true,
    // The reducers run for every node and edge at each refresh (each step
    // of the layout): with nothing hovered or filtered they hand the item
    // back as it is, so a graph of 300,000 links costs no copies.
    nodeReducer: (key, attrs) => {
      if (!hovered && !shows) return attrs;
      const out: Record<string, unknown> = { ...attrs };
      if (!visible(key)) { out.hidden = true; return out; }
      if (hovered) {
        if (key === hovered || near.has(key)) { out.highlighted = true; out.zIndex = 2; out.forceLabel = true; }
        else { out.color = '#c9c9c9'; out.label = ''; out.zIndex = 0; }
      }
      return out;
    },
    edgeReducer: (key, attrs) => {
      if (!hovered && !shows) return attrs;
      const out: Record<string, unknown> = { ...attrs };
      const [s, t] = graph.extremities(key);
      if (!visible(s) || !visible(t)) { out.hidden = true; return out; }
      if (hovered) {
        if (s === hovered || t === hovered) { out.color = '#3b6fd8'; out.size = 1.4; out.zIndex = 1; }
        else out.hidden = true;
      }
      return out;
    },
  });
  (container as any).sigma = renderer; // the window tests find nodes through it

  const hover = (node: string | null) => {
    if (node === hovered) return;
    hovered = node;
    near = new Set(node ? graph.neighbors(node) : []);
    container.style.cursor = node ? 'pointer' : '';
    renderer.refresh({ skipIndexation: true });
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
  if (opts.onFirstFrame) {
    const first = () => { renderer.off('afterRender', first); opts.onFirstFrame!(); };
    renderer.on('afterRender', first);
  }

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

  const layout = graph.order > 1 ? new FA2Layout(graph, {
    // Strong gravity keeps notes without links near the rest rather than
    // pushed out to the edges, where they would shrink the drawing.
    settings: { ...inferSettings(graph), strongGravityMode: true, gravity: 0.5, barnesHutOptimize: graph.order > 400,
      slowDown: graph.order > 2000 ? 5 : 2 },
  }) : null;
  layout?.start();
  // Told on the page, so that a test clicks a node once it stands still.
  container.dataset.layout = layout ? 'running' : 'done';
  const stopAt = setTimeout(() => { layout?.stop(); container.dataset.layout = 'done'; },
    opts.layoutMs ?? Math.min(10000, 3000 + graph.order));

  return {
    renderer,
    graph,
    setFilter: (fn) => { shows = fn; renderer.refresh({ skipIndexation: true }); },
    kill: () => {
      clearTimeout(stopAt);
      cancelAnimationFrame(moveLater);
      layout?.kill();
      container.removeEventListener('keydown', onKey);
      renderer.kill();
    },
  };
}

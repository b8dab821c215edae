// One drawing of the link graph, shared by the graph view and the local
// graph panel: a sigma renderer (WebGL) over a graphology graph. The first
// frame comes from places that need no waiting (those the last layout left,
// kept for the project; a new note beside its neighbours; the rest by top
// folder), and ForceAtlas2 refines them afterwards in a worker when a note
// has no kept place (layout_runner.ts). While the view moves, links and
// names are left out (a large graph's links also while its filter changes,
// links_at_rest.ts); names show only where they fit, and for a hovered
// note's nearest neighbours. Hover shows a note's name and its neighbours, a click
// opens the note, and the view zooms and pans by mouse and by keys.
import type Graph from 'graphology';
import Sigma from 'sigma';
import { EdgeLineProgram } from 'sigma/rendering';
import type { Overview, Places } from './graph_data';
import { addLinks, buildGraph, buildNodes, finishGraph, type DrawOptions, type NodeAttrs } from './build_graph';
import { drawHover } from './framing';
import { startLayout } from './layout_runner';
import { watchPointer } from './pointer';
import { linksAtRest } from './links_at_rest';

export type { DrawOptions, NodeAttrs, Places };
export { fitToView } from './framing';

export type Drawing = {
  renderer: Sigma;
  graph: Graph;
  /** Which nodes show: the others are hidden, with their edges. */
  setFilter: (shows: ((attrs: NodeAttrs) => boolean) | null) => void;
  /** The notes' places now, by path. */
  places: () => Places;
  /** Stops the layout and frees the renderer; once is enough. */
  kill: () => void;
};

/** A graph this large moves on thin lines (one GL line each, not a quad). */
const manyEdges = 5000;
/** Neighbours of a hovered note named at most (the most linked ones). */
const namedNeighbours = 12;

/** Links past which the first frame shows the notes alone: the links follow
 *  in a second drawing, so that the first frame never waits for them (the
 *  renderer's first pass over tens of thousands of links takes seconds on a
 *  software renderer, its pass over the notes a fraction of that). */
const linksLater = manyEdges;
/** How long one slice of the links' graph keeps the page, in milliseconds. */
const linkSliceMs = 12;

export function drawGraph(container: HTMLElement, data: Overview, opts: DrawOptions): Drawing {
  const later = !opts.only && data.edges.length > linksLater;
  performance.mark('graph:draw');
  const built = buildGraph(data, opts, !later);
  performance.mark('graph:built');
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
    // A link with a hidden end is left out by the renderer itself.
    edgeReducer: (key, attrs) => {
      if (!hovered) return attrs;
      const s = graph.source(key), t = graph.target(key);
      if (s === hovered || t === hovered) return { ...attrs, color: '#3b6fd8', size: 1.4, zIndex: 1 };
      // A large graph keeps its other links while a note is hovered: hiding
      // them would mean going over every link at each move of the mouse.
      return large ? attrs : { ...attrs, hidden: true };
    },
  });
  performance.mark('graph:sigma');
  (container as any).sigma = renderer; // the window tests find nodes through it

  /** Draws again what a change of these nodes touches: the nodes and their links. */
  const redraw = (nodes: Iterable<string>, allNodes = false) => {
    if (!large) { renderer.refresh({ skipIndexation: true }); return; }
    const edges = new Set<string>();
    const list = allNodes ? graph.nodes() : [...nodes];
    for (const n of nodes) graph.forEachEdge(n, (e) => { edges.add(e); });
    renderer.refresh({ partialGraph: { nodes: list, edges: [...edges] }, skipIndexation: true });
  };

  // A large graph's filter shows and hides notes at once, and their links once it rests.
  const resting = large ? linksAtRest(renderer, () => graph, container, linkSliceMs) : null;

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
  const pointer = watchPointer(renderer);
  renderer.on('enterNode', ({ node }) => hover(node));
  renderer.on('leaveNode', () => hover(null));
  renderer.on('clickNode', ({ node }) => open(node));
  // The renderer drew the first frame as it was made: it is on screen at the next frame.
  let firstFrame = requestAnimationFrame(() => { firstFrame = 0; performance.mark('graph:frame'); opts.onFirstFrame?.(); });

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

  // Notes all where the last layout left them are drawn as they were: there
  // is nothing new to place, and taking a layout's places costs the renderer
  // a pass over every link. Notes mostly there need only a short refining.
  const notes = opts.only?.length ?? data.nodes.length;
  const kept = placed > 0 && placed >= notes;
  const settled = placed > 0 && placed >= notes * 0.9;
  // Told on the page, so that a test clicks a node once it stands still.
  container.dataset.layout = graph.order > 1 && !kept ? 'running' : 'done';
  let layout: { stop: () => void } | null = null;
  let killed = false;
  const lay = () => {
    const ms = opts.layoutMs ?? (settled ? 1500 : Math.min(10000, 3000 + graph.order));
    layout = graph.order > 1 && !kept ? startLayout(graph, ms, pointer.moving, (done) => {
      if (!done) return;
      container.dataset.layout = 'done';
      opts.onLaidOut?.();
    }) : null;
    if (!layout) container.dataset.layout = 'done';
  };
  let linking = 0;
  if (later) {
    // The notes are on screen: the links are put into a graph of their own a
    // slice at a time between the page's tasks, so that keys and the mouse
    // are answered meanwhile, and the renderer takes that graph in one pass.
    let full: Graph | null = null;
    let at = 0;
    const slice = () => {
      linking = 0;
      if (killed) { full?.clear(); return; }
      // Made here rather than before the first frame, which it would delay.
      full ??= buildNodes(data, opts).graph;
      const until = performance.now() + linkSliceMs;
      while (at < data.edges.length && performance.now() < until) at = addLinks(full, data.edges, false, at, at + 2000);
      if (at < data.edges.length) { linking = window.setTimeout(slice, 0); return; }
      finishGraph(full, data, opts, placed);
      performance.mark('graph:links-built');
      // Places the notes took meanwhile (none before the layout) are kept.
      const made = full;
      made.forEachNode((key) => { if (graph.hasNode(key)) made.mergeNodeAttributes(key, { x: graph.getNodeAttribute(key, 'x'), y: graph.getNodeAttribute(key, 'y') }); });
      const before = graph;
      graph = made;
      hidden = new Set();
      if (shows) graph.forEachNode((key, a) => { if (!shows!(a as NodeAttrs)) hidden.add(key); });
      renderer.setGraph(graph);
      before.clear();
      performance.mark('graph:links-drawn');
      container.dataset.links = 'drawn';
      lay();
    };
    requestAnimationFrame(() => requestAnimationFrame(() => { if (!killed) linking = window.setTimeout(slice, 0); }));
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
      if (!changed.length) return;
      if (!resting) { redraw(changed); return; }
      resting.changed(changed);
      renderer.refresh({ partialGraph: { nodes: changed }, skipIndexation: true });
    },
    places: () => {
      const out: Places = new Map();
      graph.forEachNode((_, a) => { if (a.path) out.set(a.path, [a.x, a.y]); });
      return out;
    },
    kill: () => {
      if (killed) return;
      killed = true;
      cancelAnimationFrame(firstFrame);
      window.clearTimeout(linking);
      resting?.stop();
      layout?.stop();
      pointer.stop();
      container.removeEventListener('keydown', onKey);
      // Each layer's picture (a view-sized buffer, several for the GL ones)
      // goes now rather than when the page's collector next finds the
      // canvases unused, which after a close can be long.
      for (const canvas of Object.values(renderer.getCanvases())) { canvas.width = 0; canvas.height = 0; }
      renderer.kill();
      delete (container as any).sigma;
      // The graph's nodes and links go with the drawing, whoever still holds it.
      graph.clear();
    },
  };
}

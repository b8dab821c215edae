// ForceAtlas2 over a drawing's graph in a worker. The places come back now
// and then and go into the graph in one update each; every update has the
// renderer go over every node and link again, which blocks the page for as
// long on a large graph, so a large graph takes them once, at the end, and
// never while the person is moving the view (they wait until it stands still).
import type Graph from 'graphology';
import { inferSettings } from 'graphology-layout-forceatlas2';
import defaults from 'graphology-layout-forceatlas2/defaults';
import { graphToByteArrays } from 'graphology-layout-forceatlas2/helpers';
import type { LayoutReply, LayoutRequest } from './layout_protocol';

/** Notes past which the places are taken once, when the layout stops. */
const placesOnceAbove = 300;
/** How often a view that is moving is asked again whether it stands still. */
const stillAgainMs = 150;

export function startLayout(graph: Graph, ms: number, moving: () => boolean, onPlaces: (done: boolean) => void): { stop: () => void } {
  const settings = {
    ...defaults, ...inferSettings(graph),
    // Strong gravity keeps notes without links near the rest rather than
    // pushed out to the edges, where they would shrink the drawing.
    strongGravityMode: true, gravity: 0.5, barnesHutOptimize: graph.order > 400, slowDown: graph.order > 2000 ? 5 : 2,
  };
  const { nodes, edges } = graphToByteArrays(graph, () => 1);
  const worker = new Worker('/graph-layout-worker.js');
  let over = false, later = 0;
  const take = (positions: Float32Array, done: boolean) => {
    later = 0;
    if (over && !done) return;
    if (moving()) { later = window.setTimeout(() => take(positions, done), stillAgainMs); return; }
    let i = 0;
    graph.updateEachNodeAttributes((_, a) => {
      a.x = positions[i++]; a.y = positions[i++];
      return a;
    }, { attributes: ['x', 'y'] });
    onPlaces(done);
  };
  worker.onmessage = (ev: MessageEvent<LayoutReply>) => {
    if (over) return;
    const { positions, done } = ev.data;
    if (done) { over = true; worker.terminate(); }
    // A hand-back still waiting for a still view is replaced by the newer one.
    window.clearTimeout(later);
    take(positions, done);
  };
  const every = graph.order > placesOnceAbove ? ms : 60;
  worker.postMessage({ kind: 'start', nodes, edges, settings, ms, every } satisfies LayoutRequest, [nodes.buffer, edges.buffer]);
  return { stop: () => { window.clearTimeout(later); if (!over) { over = true; worker.terminate(); } } };
}

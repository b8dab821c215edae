// Which note is under the pointer, found from the nodes' places on the
// page's side. The renderer's own way reads a pixel back from the GPU at
// every move of the mouse, which on a software renderer waits for all the
// drawing in flight (hundreds of milliseconds a move on a large graph), and
// whose picture stays blank with some software renderers. The places are
// taken once a frame drawn, then each move is a pass over plain numbers.
import type Sigma from 'sigma';

export type Pointer = {
  /** The shown node under a place of the view, the nearest of several. */
  nodeAt: (x: number, y: number) => string | null;
  /** Whether the person is dragging or the view is still gliding. */
  moving: () => boolean;
  stop: () => void;
};

export function watchPointer(renderer: Sigma): Pointer {
  let keys: string[] = [];
  let places = new Float32Array(0);
  let fresh = false;
  const stale = () => { fresh = false; };
  renderer.on('afterRender', stale);

  const take = () => {
    const graph = renderer.getGraph();
    keys = [];
    places = new Float32Array(graph.order * 3);
    let i = 0;
    graph.forEachNode((key) => {
      const d = renderer.getNodeDisplayData(key);
      if (!d || d.hidden) return;
      // The renderer keeps its nodes' places in framed coordinates.
      const p = renderer.framedGraphToViewport(d);
      keys.push(key);
      places[i++] = p.x; places[i++] = p.y; places[i++] = Math.max(4, renderer.scaleSize(d.size));
    });
    fresh = true;
  };

  const captor = renderer.getMouseCaptor();
  const moving = () => captor.isMouseDown || captor.isMoving || renderer.getCamera().isAnimated();
  const nodeAt = (x: number, y: number): string | null => {
    if (!fresh) take();
    let best: string | null = null, bestDistance = Infinity;
    for (let k = 0, i = 0; k < keys.length; k++, i += 3) {
      const dx = places[i] - x, dy = places[i + 1] - y, r = places[i + 2];
      const dist = dx * dx + dy * dy;
      if (dist <= r * r && dist < bestDistance) { best = keys[k]; bestDistance = dist; }
    }
    return best;
  };
  // Its picture for finding is still drawn at each frame: kept tiny, it costs nothing.
  (renderer as any).pickingDownSizingRatio = 64;
  // While the view is dragged the note under the pointer stays the one hovered.
  (renderer as any).getNodeAtPosition = (p: { x: number; y: number }) =>
    captor.isMouseDown ? ((renderer as any).hoveredNode ?? null) : nodeAt(p.x, p.y);

  // At the end of a drag the renderer would go over every node and link
  // again only to draw the links it left out while moving: a drawing of
  // what it already holds does that, at the next frame.
  const onUp = () => {
    if (!captor.draggedEvents) return;
    captor.draggedEvents = 0;
    renderer.scheduleRender();
  };
  captor.on('mouseup', onUp);

  // While the view moves the renderer leaves its links and names out, yet
  // their layers still go to the screen at every frame, each as large as the
  // view: on a software renderer the page's compositing of them costs more
  // than the drawing of the notes. They are taken out of the page's
  // compositing until the view stands still again.
  const layers = Object.entries(renderer.getCanvases()).filter(([id]) => id !== 'nodes' && id !== 'mouse').map(([, c]) => c);
  let out = false;
  const beforeRender = () => {
    // The renderer's own test of a moving view.
    const now = renderer.getCamera().isAnimated() || captor.isMoving || captor.draggedEvents > 0 || captor.currentWheelDirection !== 0;
    if (now === out) return;
    out = now;
    for (const c of layers) c.style.visibility = now ? 'hidden' : '';
  };
  renderer.on('beforeRender', beforeRender);
  return {
    nodeAt, moving,
    stop: () => { renderer.off('afterRender', stale); renderer.off('beforeRender', beforeRender); captor.off('mouseup', onUp); },
  };
}

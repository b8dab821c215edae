// A large graph's links while the filter changes: each frame would draw
// every link again (most of a still frame's cost on a software renderer,
// near a second at 300,000 links), and bringing the links of thousands of
// changed notes up to date costs as much. So while the filter changes the
// frames leave the links out and show the notes alone; once it has rested
// a moment, the links of the notes that changed are brought up to date a
// slice at a time between the page's tasks, and drawn again.
import type Graph from 'graphology';
import type Sigma from 'sigma';

/** How long the filter stays the same before its links are drawn. */
const restMs = 250;
/** Links brought up to date in one call of the renderer. */
const perCall = 5000;

export type LinksAtRest = {
  /** These notes were shown or hidden: their links wait for the filter to rest. */
  changed: (nodes: Iterable<string>) => void;
  stop: () => void;
};

export function linksAtRest(renderer: Sigma, graph: () => Graph, box: HTMLElement, sliceMs: number): LinksAtRest {
  let out = false;
  let timer = 0;
  /** Notes whose links are not yet up to date: kept until all of them are. */
  const waiting = new Set<string>();

  // The renderer draws its links through one program a kind of link; left
  // out, a frame is the notes and their names alone.
  for (const program of Object.values((renderer as any).edgePrograms ?? {}) as { render: (p: unknown) => void }[]) {
    const render = program.render.bind(program);
    program.render = (params) => { if (!out) render(params); };
  }

  const bringBack = () => {
    timer = 0;
    const g = graph();
    const links = new Set<string>();
    for (const n of waiting) if (g.hasNode(n)) g.forEachEdge(n, (e) => { links.add(e); });
    const list = [...links];
    let at = 0;
    const step = () => {
      timer = 0;
      // The links changed under the list (the links' own pass took them all in): nothing is left to do.
      if (graph() !== g) { at = list.length; }
      const until = performance.now() + sliceMs;
      while (at < list.length && performance.now() < until) {
        renderer.refresh({ partialGraph: { edges: list.slice(at, at += perCall) }, skipIndexation: true, schedule: true });
      }
      if (at < list.length) { timer = window.setTimeout(step, 0); return; }
      waiting.clear();
      out = false;
      box.dataset.filteredLinks = 'drawn';
      renderer.scheduleRender();
    };
    step();
  };

  return {
    changed: (nodes) => {
      for (const n of nodes) waiting.add(n);
      if (!waiting.size) return;
      out = true;
      box.dataset.filteredLinks = 'waiting';
      // A new change starts the wait again; a bringing back under way starts
      // over with every note still waiting.
      window.clearTimeout(timer);
      timer = window.setTimeout(bringBack, restMs);
    },
    stop: () => { window.clearTimeout(timer); timer = 0; },
  };
}

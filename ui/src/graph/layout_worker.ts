// The link graph's layout, away from the page's thread: ForceAtlas2's own
// step run over the matrices for a while, the places handed back now and
// then rather than after every step, so that the page reprocesses a large
// graph a few times in all instead of at every frame.
import iterate from 'graphology-layout-forceatlas2/iterate';
import type { LayoutReply, LayoutRequest } from './layout_protocol';

/** Each slice of steps runs this long before the worker hears its messages again. */
const slice = 40;
const perNode = 10;

let run = 0;

function placesOf(nodes: Float32Array): Float32Array {
  const out = new Float32Array((nodes.length / perNode) * 2);
  for (let i = 0, j = 0; i < nodes.length; i += perNode, j += 2) { out[j] = nodes[i]; out[j + 1] = nodes[i + 1]; }
  return out;
}

function reply(positions: Float32Array, done: boolean) {
  (self as any).postMessage({ positions, done } satisfies LayoutReply, [positions.buffer]);
}

self.onmessage = (ev: MessageEvent<LayoutRequest>) => {
  const m = ev.data;
  const mine = ++run;
  if (m.kind === 'stop') return;
  const started = performance.now();
  let sent = started;
  const step = () => {
    if (mine !== run) return;
    const until = performance.now() + slice;
    do iterate(m.settings, m.nodes, m.edges); while (performance.now() < until);
    const now = performance.now();
    const done = now - started >= m.ms;
    if (done || now - sent >= m.every) { sent = now; reply(placesOf(m.nodes), done); }
    if (!done) setTimeout(step, 0);
  };
  step();
};

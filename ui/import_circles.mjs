// Finds circles among the page's own modules in esbuild's metafile: a module
// that imports, by any path (a lazy import() too), a module that imports it
// back. The page keeps one direction (views over steps over the store of
// open notes and the store), and the build stops when a circle appears.

/** Each circle found, as the modules along it, the first one again at the end. */
export function importCircles(metafile, under = 'src/') {
  const edges = new Map();
  for (const [file, input] of Object.entries(metafile.inputs)) {
    if (!file.startsWith(under)) continue;
    edges.set(file, input.imports.map((i) => i.path).filter((p) => p.startsWith(under)));
  }
  // Tarjan's strongly connected components, then one circle through each.
  let next = 0;
  const index = new Map(), low = new Map(), stack = [], onStack = new Set(), circles = [];
  const visit = (v) => {
    index.set(v, next); low.set(v, next); next++;
    stack.push(v); onStack.add(v);
    for (const w of edges.get(v) ?? []) {
      if (!index.has(w)) { visit(w); low.set(v, Math.min(low.get(v), low.get(w))); }
      else if (onStack.has(w)) low.set(v, Math.min(low.get(v), index.get(w)));
    }
    if (low.get(v) !== index.get(v)) return;
    const part = new Set();
    let w;
    do { w = stack.pop(); onStack.delete(w); part.add(w); } while (w !== v);
    const selfLoop = (edges.get(v) ?? []).includes(v);
    if (part.size > 1 || selfLoop) circles.push(circleThrough(v, part, edges));
  };
  for (const v of edges.keys()) if (!index.has(v)) visit(v);
  return circles;
}

/** The shortest way from `start` back to itself within one component. */
function circleThrough(start, part, edges) {
  const from = new Map();
  const queue = [start];
  while (queue.length) {
    const v = queue.shift();
    for (const w of edges.get(v) ?? []) {
      if (!part.has(w)) continue;
      if (w === start) {
        const path = [start];
        for (let u = v; u !== start; u = from.get(u)) path.splice(1, 0, u);
        return [...path, start];
      }
      if (!from.has(w)) { from.set(w, v); queue.push(w); }
    }
  }
  return [start, start];
}

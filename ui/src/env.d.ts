declare module "*.css";
// ForceAtlas2's single step and its defaults, used by the graph's layout worker.
declare module 'graphology-layout-forceatlas2/iterate' {
  export default function iterate(settings: object, nodes: Float32Array, edges: Float32Array): void;
}
declare module 'graphology-layout-forceatlas2/helpers' {
  export function graphToByteArrays(graph: unknown, edgeWeight: () => number): { nodes: Float32Array; edges: Float32Array };
}
declare module 'graphology-layout-forceatlas2/defaults' {
  const defaults: Record<string, unknown>;
  export default defaults;
}

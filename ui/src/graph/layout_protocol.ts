// The messages between a graph drawing and its layout worker (types only).

/** `start`: ForceAtlas2's matrices (10 numbers a node, 3 an edge) and its
 *  settings; the layout runs `ms` milliseconds, handing the positions back
 *  every `every` milliseconds. `stop`: the layout ends where it is. */
export type LayoutRequest =
  | { kind: 'start'; nodes: Float32Array; edges: Float32Array; settings: object; ms: number; every: number }
  | { kind: 'stop' };

/** The nodes' places, x then y for each in the matrix's order; `done` with the last. */
export type LayoutReply = { positions: Float32Array; done: boolean };

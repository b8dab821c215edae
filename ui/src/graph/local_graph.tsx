// The "Local graph" panel: the open note with its links and backlinks, one
// or two steps out, drawn again as the open note changes, and framed to the
// panel (names included) once laid out and whenever the panel's size changes.
import { useEffect, useRef, useState } from 'preact/hooks';
import { doc, graphRevision } from '../store';
import { openDocument } from '../docs/opening';
import { errorText } from '../bridge';
import { loadOverview, neighbourhood, type Overview } from './graph_data';
import { drawGraph, fitToView } from './drawing';

export function LocalGraphPanel() {
  const host = useRef<HTMLDivElement>(null);
  const [data, setData] = useState<Overview | null>(null);
  const [depth, setDepth] = useState(1);
  const [note, setNote] = useState<{ shown: number; error: string }>({ shown: 0, error: '' });
  const path = doc.value?.path ?? null;

  useEffect(() => {
    loadOverview().then(setData, (e) => setNote({ shown: 0, error: errorText(e) }));
  }, [graphRevision.value]);

  useEffect(() => {
    if (!data || !path || !host.current) return;
    const near = neighbourhood(data, path, depth);
    setNote({ shown: near.nodes.length, error: '' });
    if (!near.nodes.length) return;
    const box = host.current;
    try {
      let laidOut = false, frame = 0;
      // Framed once laid out, and again at each change of the panel's size.
      const fit = () => {
        frame = 0;
        if (!laidOut) return;
        d.renderer.resize();
        d.renderer.refresh();
        fitToView(d.renderer);
        box.dataset.fitted = 'true';
      };
      const d = drawGraph(box, data, {
        only: near.nodes, centre: path, layoutMs: 2500, onOpen: (p) => openDocument(p),
        onLaidOut: () => { laidOut = true; fit(); },
      });
      box.dataset.centre = path;
      delete box.dataset.fitted;
      const resized = new ResizeObserver(() => {
        if (!laidOut || frame) return;
        delete box.dataset.fitted;
        frame = requestAnimationFrame(fit);
      });
      resized.observe(box);
      return () => { resized.disconnect(); cancelAnimationFrame(frame); d.kill(); };
    } catch (e) {
      setNote({ shown: 0, error: `The graph could not be drawn: ${errorText(e)}` });
    }
  }, [data, path, depth]);

  if (!path) return <p class="muted pad">Open a note to see its links.</p>;
  return (
    <div class="local-graph">
      <div class="local-graph-tools">
        <label>Depth <select value={depth} onChange={(e) => setDepth(Number((e.target as HTMLSelectElement).value))}>
          <option value={1}>1</option><option value={2}>2</option>
        </select></label>
        <span class="muted small">{note.shown > 1 ? `${note.shown - 1} linked note(s)` : 'No linked notes'}</span>
      </div>
      {note.error && <p class="error-inline" role="alert">{note.error}</p>}
      <div class="local-graph-canvas" ref={host} tabIndex={0} aria-label={`The notes linked with ${path}`} />
    </div>
  );
}

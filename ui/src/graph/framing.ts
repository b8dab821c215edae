// How a drawing looks beyond what the renderer does itself: a hovered
// note's name on the page's own colours, and a frame that holds every shown
// note with its name.
import type Sigma from 'sigma';

/** A hovered note's name on a box of the page's own colours (the
 *  renderer's own box is white, where the dark theme's light text vanishes). */
export function drawHover(container: HTMLElement) {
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


/** Frames the camera so that every shown node and its name are inside the
 *  view with a margin: names run to the right of their nodes, which the
 *  renderer's own framing (nodes only) leaves cut at the right edge. */
export function fitToView(renderer: Sigma, margin = 12) {
  // Names keep their size as the view zooms: a few rounds bring the frame close.
  for (let round = 0; round < 8; round++) if (!fitOnce(renderer, margin)) break;
}

/** One framing step; false once nothing is left to change. */
function fitOnce(renderer: Sigma, margin: number): boolean {
  const graph = renderer.getGraph();
  const { width, height } = renderer.getDimensions();
  if (!graph.order || width < 2 * margin + 10 || height < 2 * margin + 10) return false;
  const context = document.createElement('canvas').getContext('2d');
  const size = renderer.getSetting('labelSize'), font = renderer.getSetting('labelFont');
  if (context) context.font = `${renderer.getSetting('labelWeight')} ${size}px ${font}`;
  const camera = renderer.getCamera();
  let left = Infinity, right = -Infinity, top = Infinity, bottom = -Infinity;
  graph.forEachNode((key) => {
    const d = renderer.getNodeDisplayData(key);
    if (!d || d.hidden) return;
    // The renderer keeps its nodes' places in framed coordinates, those of
    // the camera; its matrix follows the camera only at the next frame.
    const p = renderer.framedGraphToViewport(d, { cameraState: camera.getState() }), r = renderer.scaleSize(d.size);
    const label = d.label && context ? context.measureText(d.label).width + r + 4 : 0;
    left = Math.min(left, p.x - r); right = Math.max(right, p.x + r + label);
    top = Math.min(top, p.y - Math.max(r, size / 2)); bottom = Math.max(bottom, p.y + Math.max(r, size / 2));
  });
  if (!Number.isFinite(left)) return false;
  const scale = Math.min(5, Math.max(0.2, (right - left) / (width - 2 * margin), (bottom - top) / (height - 2 * margin)));
  const centre = renderer.viewportToFramedGraph({ x: (left + right) / 2, y: (top + bottom) / 2 });
  camera.setState({ x: centre.x, y: centre.y, ratio: camera.ratio * scale });
  return Math.abs(scale - 1) > 0.02 || Math.abs((left + right) / 2 - width / 2) > 2 || Math.abs((top + bottom) / 2 - height / 2) > 2;
}


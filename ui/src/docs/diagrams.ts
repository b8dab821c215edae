// Mermaid diagrams in the preview. The diagram library is loaded on the
// first note that holds a diagram, never before, so notes without one open
// as fast as ever. Each diagram is drawn to SVG and shown as an image: an
// SVG image runs no script and loads nothing, whatever the note wrote,
// which keeps it in the same box as the rest of the preview's HTML.
import type { Mermaid } from 'mermaid';

let library: Promise<Mermaid> | null = null;
function mermaid(): Promise<Mermaid> {
  if (!library) {
    library = import('mermaid').then((m) => {
      const dark = document.documentElement.dataset.theme === 'dark';
      // Labels as SVG text: HTML labels would not show inside an image.
      // A diagram that fails is told beside its code; the library's own
      // error drawing would be left behind in the page's body.
      m.default.initialize({ startOnLoad: false, securityLevel: 'strict', theme: dark ? 'dark' : 'default', htmlLabels: false,
        flowchart: { htmlLabels: false }, suppressErrorRendering: true });
      return m.default;
    });
    library.catch(() => { library = null; });
  }
  return library;
}

let drawn = 0;

/** The SVG text as an image of its own size. */
function svgImage(svg: string): HTMLImageElement {
  const parsed = new DOMParser().parseFromString(svg, 'image/svg+xml').documentElement;
  const box = (parsed.getAttribute('viewBox') ?? '').split(/[\s,]+/).map(Number);
  if (box.length === 4 && box[2] > 0 && box[3] > 0) {
    parsed.setAttribute('width', String(Math.ceil(box[2])));
    parsed.setAttribute('height', String(Math.ceil(box[3])));
    parsed.removeAttribute('style');
  }
  const img = new Image();
  img.src = 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(new XMLSerializer().serializeToString(parsed));
  img.alt = 'Diagram';
  return img;
}

/** Draws the diagrams inside `root` not drawn yet; one that cannot be drawn keeps its code, with the reason. */
export async function drawDiagrams(root: HTMLElement): Promise<void> {
  const boxes = Array.from(root.querySelectorAll<HTMLElement>('.mermaid-diagram:not([data-drawn])'));
  if (!boxes.length) return;
  let lib: Mermaid;
  try {
    lib = await mermaid();
  } catch {
    return;  // the code stays shown
  }
  for (const box of boxes) {
    box.dataset.drawn = '1';
    const code = box.querySelector('code')?.textContent ?? '';
    const id = `velna-diagram-${++drawn}`;
    try {
      const { svg } = await lib.render(id, code);
      if (box.isConnected) box.replaceChildren(svgImage(svg));
    } catch (e) {
      // What the drawing made in the page before it failed goes too.
      for (const left of [id, `d${id}`, `i${id}`]) document.getElementById(left)?.remove();
      const why = document.createElement('p');
      why.className = 'muted small';
      why.textContent = `The diagram could not be drawn: ${e instanceof Error ? e.message.split('\n')[0] : String(e)}`;
      box.append(why);
    }
  }
}

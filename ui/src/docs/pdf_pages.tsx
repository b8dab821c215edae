// PDF pages drawn by pdf.js from the project-file scheme.
import { useEffect, useRef, useState } from 'preact/hooks';
import * as pdfjs from 'pdfjs-dist';
import { projectFileUrl, errorText } from '../bridge';

pdfjs.GlobalWorkerOptions.workerSrc = '/pdf.worker.mjs';
const maxPages = 200;

export function PdfPages({ path }: { path: string }) {
  const host = useRef<HTMLDivElement>(null);
  const [status, setStatus] = useState('Loading…');

  useEffect(() => {
    let cancelled = false;
    const task = pdfjs.getDocument({ url: projectFileUrl(path), isEvalSupported: false });
    host.current!.replaceChildren();
    task.promise.then(async (pdf) => {
      const count = Math.min(pdf.numPages, maxPages);
      setStatus(pdf.numPages > maxPages ? `First ${maxPages} of ${pdf.numPages} pages` : `${pdf.numPages} page(s)`);
      for (let n = 1; n <= count && !cancelled; n++) {
        const page = await pdf.getPage(n);
        const viewport = page.getViewport({ scale: 1.3 });
        const canvas = document.createElement('canvas');
        canvas.width = Math.floor(viewport.width);
        canvas.height = Math.floor(viewport.height);
        canvas.className = 'pdf-page';
        canvas.setAttribute('aria-label', `Page ${n}`);
        host.current?.append(canvas);
        await page.render({ canvas, canvasContext: canvas.getContext('2d')!, viewport }).promise;
      }
    }).catch((e) => { if (!cancelled) setStatus(`This PDF could not be shown: ${errorText(e)}`); });
    return () => { cancelled = true; task.destroy(); };
  }, [path]);

  return (
    <div class="pdf-view">
      <p class="muted" role="status">{status}</p>
      <div ref={host} class="pdf-pages" />
    </div>
  );
}

// The page's one preview worker and the exchange with it: each note's
// preview hears the answers for its note; embedded notes' Markdown is made
// there too. With no preview left the worker goes, and all it held with it.
import type { PreviewReply, PreviewRequest } from './preview_protocol';

export type NoteAnswer = Exclude<PreviewReply, { kind: 'markdown' }>;
let worker: Worker | null = null;
const answerTo = new Map<number, (r: NoteAnswer) => void>();
/** Embedded texts sent to the worker, by request id. */
const markdownAsked = new Map<number, (html: string) => void>();
let markdownSeq = 0;
function previewWorker(): Worker {
  if (!worker) {
    worker = new Worker('/preview-worker.js');
    worker.onmessage = (ev: MessageEvent<PreviewReply>) => {
      const r = ev.data;
      if (r.kind === 'markdown') {
        markdownAsked.get(r.id)?.(r.html);
        markdownAsked.delete(r.id);
      } else answerTo.get(r.docId)?.(r);
    };
  }
  return worker;
}

/** HTML of an embedded note's text, made by the worker so that a note full
 *  of embeds costs the page's thread only the showing. */
export function markdownInWorker(text: string): Promise<string> {
  return new Promise((resolve) => {
    const id = ++markdownSeq;
    markdownAsked.set(id, resolve);
    previewWorker().postMessage({ kind: 'markdown', id, text } satisfies PreviewRequest);
  });
}
export function post(m: PreviewRequest) {
  previewWorker().postMessage(m);
}

/** A note's preview opens: it hears the worker's answers about that note. */
export function hearAnswers(docId: number, fn: (r: NoteAnswer) => void) {
  answerTo.set(docId, fn);
}

/** A note's preview closes: the worker lets its copy go, and goes itself
 *  a moment after no preview is left: a note switched for another closes
 *  its preview just before the next one opens, which then finds the worker
 *  ready rather than starting (and compiling) a new one at each switch. */
let workerEnd = 0;
export function stopHearing(docId: number) {
  answerTo.delete(docId);
  post({ kind: 'close', docId });
  clearTimeout(workerEnd);
  workerEnd = window.setTimeout(() => {
    if (answerTo.size || !worker) return;
    worker.terminate(); worker = null;
    for (const resolve of markdownAsked.values()) resolve('');
    markdownAsked.clear();
  }, 3000);
}

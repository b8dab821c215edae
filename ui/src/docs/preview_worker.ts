// The preview's Markdown work, away from the editor's thread: the worker
// keeps its own copy of the open note (the whole text once, then only the
// editor's changes), cuts it into blocks and renders the blocks whose text
// changed. It answers the block list as a change of the list it sent before:
// the blocks kept at the start and at the end, and the ones between with
// their HTML when the page has not had it yet (the page keeps the HTML; the
// worker only the keys it sent). The HTML is not sanitized here; the page
// does that as it shows a block.
import { ChangeSet, Text } from '@codemirror/state';
import { splitBlocks } from './blocks';
import { frontMatterLines } from './frontmatter';
import { blockHtml, referenceEnv } from './markdown';
import type { PreviewReply, PreviewRequest, RenderedBlock } from './preview_protocol';

let docId = -1;
let text = Text.empty;
/** The blocks last sent (without their HTML). */
let sent: RenderedBlock[] = [];

function headLines(n: number): string[] {
  const out: string[] = [];
  for (const l of text.iterLines()) { if (out.length >= n) break; out.push(l); }
  return out;
}

async function render(seq: number): Promise<PreviewReply> {
  const lines = { [Symbol.iterator]: () => text.iterLines() };
  const blocks = await splitBlocks(lines, frontMatterLines(headLines(500)), () => null);
  const refs = referenceEnv(blocks);
  const had = new Set(sent.map((b) => b.key));
  const list: RenderedBlock[] = blocks.map((b) => {
    const key = refs.key + b.key;
    const html = had.has(key) ? undefined : blockHtml(b, refs.env);
    if (html !== undefined) had.add(key); // a block repeated is sent once
    return { key, line: b.line, chars: b.text.length, frontMatter: b.frontMatter, html };
  });
  // The kept start and end: same keys at the same places from either side.
  let head = 0;
  while (head < list.length && head < sent.length && list[head].key === sent[head].key && list[head].line === sent[head].line) head++;
  let tail = 0;
  while (tail < list.length - head && tail < sent.length - head &&
         list[list.length - 1 - tail].key === sent[sent.length - 1 - tail].key) tail++;
  const middle = list.slice(head, list.length - tail);
  // Blocks after an edit keep their keys but move to other lines.
  const tailLines = list.slice(list.length - tail).map((b) => b.line);
  sent = list.map(({ html: _, ...b }) => b);
  return { docId, seq, head, tail, middle, tailLines, total: list.length };
}

let queue = Promise.resolve();
self.onmessage = (ev: MessageEvent<PreviewRequest>) => {
  const m = ev.data;
  queue = queue.then(async () => {
    if (m.kind === 'close') {
      if (m.docId === docId) { docId = -1; text = Text.empty; sent = []; }
      return;
    }
    try {
      if (m.text !== undefined) {
        sent = []; // the page starts afresh with a whole text
        docId = m.docId;
        text = Text.of(m.text.split(/\r\n?|\n/));
      } else if (m.docId !== docId) {
        throw new Error('the note is not known to the preview');
      }
      if (m.changes) text = ChangeSet.fromJSON(m.changes).apply(text);
      (self as any).postMessage(await render(m.seq));
    } catch (e) {
      (self as any).postMessage({ docId: m.docId, seq: m.seq, error: e instanceof Error ? e.message : String(e) });
    }
  });
};

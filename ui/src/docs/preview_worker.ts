// The preview's Markdown work, away from the editor's thread: the worker
// keeps its own copy of the open note (the whole text once, then only the
// editor's changes) and cuts it into blocks, each with a key made from its
// text. It answers the block list as a change of the list it sent before
// (the blocks kept at the start and at the end, and the ones between), with
// the HTML of the changed blocks when they are few; the HTML of other blocks
// is made when the page asks for it, as they come into view, so a long note
// is never rendered whole. The HTML is not sanitized here; the page does that
// as it shows a block.
import { ChangeSet, Text } from '@codemirror/state';
import { splitBlocks } from './blocks';
import { frontMatterLines } from './frontmatter';
import { blockHtml, markdownHtml, referenceEnv } from './markdown';
import type { PreviewReply, PreviewRequest, RenderedBlock } from './preview_protocol';

/** Changed blocks up to this much text come with their HTML. */
const htmlWithChanges = 64 * 1024;

type Kept = RenderedBlock & { lines: number };

let docId = -1;
let text = Text.empty;
/** The blocks last sent, their place by key, and the link definitions they use. */
let sent: Kept[] = [];
let byKey = new Map<string, number>();
let refs: { env: object; key: string } = { env: {}, key: '' };

function reply(m: PreviewReply) {
  (self as any).postMessage(m);
}

function headLines(n: number): string[] {
  const out: string[] = [];
  for (const l of text.iterLines()) { if (out.length >= n) break; out.push(l); }
  return out;
}

function textOf(b: Kept): string {
  return text.sliceString(text.line(b.line + 1).from, text.line(b.line + b.lines).to);
}

/** The HTML of blocks made lately, by their key, oldest first: a note
 *  switched back to (its text sent whole again) has its blocks' HTML made
 *  once, not at each switch. Only blocks of notes without link definitions
 *  are kept (their HTML is their text's alone). */
const madeHtml = new Map<string, string>();
let madeChars = 0;
const madeCharsMax = 4_000_000;

function htmlOf(b: Kept): string {
  const make = () => blockHtml({ key: b.key, text: textOf(b), line: b.line, frontMatter: b.frontMatter }, refs.env);
  if (refs.key) return make();
  const kept = madeHtml.get(b.key);
  if (kept !== undefined) {
    madeHtml.delete(b.key);
    madeHtml.set(b.key, kept);
    return kept;
  }
  const html = make();
  madeHtml.set(b.key, html);
  madeChars += html.length;
  for (const [key, old] of madeHtml) {
    if (madeChars <= madeCharsMax) break;
    madeHtml.delete(key);
    madeChars -= old.length;
  }
  return html;
}

async function render(seq: number) {
  const lines = { [Symbol.iterator]: () => text.iterLines() };
  const blocks = await splitBlocks(lines, frontMatterLines(headLines(500)), () => null);
  refs = referenceEnv(blocks);
  const list: Kept[] = blocks.map((b) => ({
    key: refs.key + b.key, line: b.line, chars: b.text.length, frontMatter: b.frontMatter,
    lines: b.text.split('\n').length,
  }));
  // The kept start and end: same keys at the same places from either side.
  let head = 0;
  while (head < list.length && head < sent.length && list[head].key === sent[head].key && list[head].line === sent[head].line) head++;
  let tail = 0;
  while (tail < list.length - head && tail < sent.length - head &&
         list[list.length - 1 - tail].key === sent[sent.length - 1 - tail].key) tail++;
  sent = list;
  byKey = new Map();
  list.forEach((b, i) => { if (!byKey.has(b.key)) byKey.set(b.key, i); });
  const middle = list.slice(head, list.length - tail);
  const few = middle.reduce((n, b) => n + b.chars, 0) <= htmlWithChanges;
  reply({
    kind: 'blocks', docId, seq, head, tail,
    middle: middle.map((b) => {
      const { lines: _, ...block } = b;
      return few ? { ...block, html: htmlOf(b) } : block;
    }),
    // Blocks after an edit keep their keys but move to other lines.
    tailLines: list.slice(list.length - tail).map((b) => b.line),
  });
}

/** The block holding the heading whose slug is asked for; blocks without a
 *  heading line are passed over unrendered. */
function findHeading(slug: string): string | null {
  const marker = ` id="${slug}"`;
  for (const b of sent) {
    const t = textOf(b);
    if (!/^ {0,3}#|\n {0,3}(#|=+\s*$|-+\s*$)/m.test(t)) continue;
    if (htmlOf(b).includes(marker)) return b.key;
  }
  return null;
}

let queue = Promise.resolve();
self.onmessage = (ev: MessageEvent<PreviewRequest>) => {
  const m = ev.data;
  queue = queue.then(async () => {
    if (m.kind === 'markdown') {
      let html = '';
      try { html = markdownHtml(m.text); } catch { /* an empty box rather than none */ }
      reply({ kind: 'markdown', id: m.id, html });
      return;
    }
    if (m.kind === 'close') {
      if (m.docId === docId) { docId = -1; text = Text.empty; sent = []; byKey = new Map(); }
      return;
    }
    if (m.kind === 'html' || m.kind === 'find') {
      // Asked about a note since closed or replaced: nothing to give.
      const known = m.docId === docId;
      if (m.kind === 'html') {
        const html: [string, string][] = [];
        if (known) for (const k of m.keys) { const i = byKey.get(k); if (i !== undefined) html.push([k, htmlOf(sent[i])]); }
        reply({ kind: 'html', docId: m.docId, id: m.id, html });
      } else {
        reply({ kind: 'found', docId: m.docId, id: m.id, key: known ? findHeading(m.slug) : null });
      }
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
      await render(m.seq);
    } catch (e) {
      reply({ kind: 'error', docId: m.docId, seq: m.seq, error: e instanceof Error ? e.message : String(e) });
    }
  });
};

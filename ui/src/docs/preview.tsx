// The rendered Markdown: markdown-it, then DOMPurify, so the document's HTML
// never runs script. Front matter shows as a table of properties; wiki links
// open their note (at a heading when they name one); images come through the
// project-file scheme. The preview follows the editor after a pause in
// typing, block by block in short slices, so it never holds up the editor:
// only blocks whose text changed are rendered again.
import MarkdownIt from 'markdown-it';
import DOMPurify from 'dompurify';
import { useEffect, useRef, useState } from 'preact/hooks';
import { projectFileUrl, invokeIfPresent, errorText } from '../bridge';
import { openDocument, parentOf, findNode } from '../actions';
import { notify, tree, doc, editSeq, reviewing, currentLines, previewHeading } from '../store';
import { followWikiLink, headingSlug, openAt, wikiLinkLeads, splitAnchor, resolveRelative } from '../links';
import { splitBlocks, type Block } from './blocks';
import { frontMatterLines, readProperties, propertiesHtml } from './frontmatter';
import { markdownExtras } from './markdown_extras';

const md = new MarkdownIt({ html: true, linkify: true });
markdownExtras(md);

// [[target]], [[target|label]], [[target#heading]], [[#heading]]
md.inline.ruler.before('link', 'wikilink', (state, silent) => {
  const src = state.src.slice(state.pos, state.pos + 1024);
  const m = /^\[\[([^\]\n|]*)(?:\|([^\]\n]+))?\]\]/.exec(src);
  if (!m) return false;
  const [target, anchor] = splitAnchor(m[1].trim());
  if (!target && !anchor) return false;
  if (!silent) {
    const open = state.push('wikilink_open', 'a', 1);
    open.attrSet('href', '#');
    open.attrSet('data-wikilink', m[1].trim());
    open.attrSet('class', 'wikilink');
    const text = state.push('text', '', 0);
    text.content = (m[2] ?? (target ? m[1] : anchor!)).trim();
    state.push('wikilink_close', 'a', -1);
  }
  state.pos += m[0].length;
  return true;
});

// Headings carry the slug of their text as their id, for "#anchor" links.
md.renderer.rules.heading_open = (tokens, idx, options, _env, self) => {
  const inline = tokens[idx + 1];
  if (inline?.type === 'inline') tokens[idx].attrSet('id', headingSlug(inline.content));
  return self.renderToken(tokens, idx, options);
};

const purify = { ADD_ATTR: ['data-wikilink'], FORBID_TAGS: ['style', 'form'] };

/** Sanitized HTML of a Markdown text, images rewritten to the project-file scheme. */
function toFragment(html: string, docPath: string): DocumentFragment {
  // The sanitizer's own parse is the only one: its nodes are used as they are.
  const fragment = DOMPurify.sanitize(html, { ...purify, RETURN_DOM_FRAGMENT: true }) ?? document.createDocumentFragment();
  for (const img of Array.from(fragment.querySelectorAll('img'))) {
    const src = img.getAttribute('src') ?? '';
    if (src && !/^[a-z][a-z0-9+.-]*:/i.test(src)) {
      try { img.setAttribute('src', projectFileUrl(resolveRelative(parentOf(docPath), decodeURI(src)))); } catch { /* a malformed address stays */ }
    }
  }
  return fragment;
}

/** Pure, sanitized HTML of a whole Markdown text (dialogs, the terms). */
export function renderMarkdown(text: string, docPath: string): string {
  const box = document.createElement('div');
  box.append(toFragment(md.render(text), docPath));
  return box.innerHTML;
}

/** A block element holding what `html` makes, made safe. */
function blockElement(html: string, docPath: string, front = false): HTMLElement {
  const el = document.createElement('div');
  el.className = front ? 'md-block front-matter' : 'md-block';
  el.append(toFragment(html, docPath));
  return el;
}

/** The HTML of one block; front matter becomes the properties table. */
function blockHtml(b: Block, env: object): string {
  return b.frontMatter ? propertiesHtml(readProperties(b.text.split('\n').slice(1, -1))) : md.render(b.text, { ...env });
}

/** Renders several blocks with one pass of the sanitizer, whose set-up costs
 *  more than a small block itself; one block at a time when a block's own
 *  HTML breaks out of its wrapper. */
function renderBatch(batch: Block[], env: object, docPath: string): HTMLElement[] {
  const htmls = batch.map((b) => blockHtml(b, env));
  if (batch.length > 1) {
    const all = toFragment(htmls.map((h, i) => `<div class="md-block${batch[i].frontMatter ? ' front-matter' : ''}">${h}</div>`).join(''), docPath);
    const els = Array.from(all.children) as HTMLElement[];
    if (els.length === batch.length && els.every((e) => e.tagName === 'DIV' && e.classList.contains('md-block'))) return els;
  }
  return htmls.map((h, i) => blockElement(h, docPath, batch[i].frontMatter));
}

/** Link reference definitions anywhere in the text, so that a block using one finds it. */
function referenceEnv(blocks: Block[]): { env: object; key: string } {
  const defs = blocks.filter((b) => /^ {0,3}\[[^\]]+\]:/m.test(b.text)).map((b) => b.text);
  if (!defs.length) return { env: {}, key: '' };
  const env: any = {};
  md.parse(defs.join('\n\n'), env);
  return { env: { references: env.references }, key: 'r' + defs.join('').length + ':' };
}

/** A slice of work ends after this long; the page then handles input and paints. */
const sliceMs = 8;
/** The blocks a first render shows before the rest is ready. */
const firstScreens = 40;
/** Blocks rendered together: at most this many, or this much text. */
const batchBlocks = 40;
const batchChars = 16 * 1024;

// The next task, without the delay that nested timers get: input and painting
// come between two slices all the same.
const waiting: (() => void)[] = [];
const channel = new MessageChannel();
channel.port1.onmessage = () => waiting.shift()?.();
function nextTask(): Promise<void> {
  return new Promise((r) => { waiting.push(r); channel.port2.postMessage(0); });
}

/** Renders text into host block by block, reusing the elements of unchanged
 *  blocks. Stops early when `stale()` says a newer render has started. */
async function renderInto(host: HTMLElement, lines: Iterable<string>, frontLines: number, docPath: string,
  stale: () => boolean, keys: WeakMap<Element, string>): Promise<HTMLElement[]> {
  let sliceEnd = performance.now() + sliceMs;
  const pause = () => {
    if (performance.now() < sliceEnd) return null;
    return nextTask().then(() => { sliceEnd = performance.now() + sliceMs; });
  };
  const blocks = await splitBlocks(lines, frontLines, pause);
  if (stale()) return [];
  const refs = referenceEnv(blocks);
  const old = new Map<string, HTMLElement[]>();
  for (const el of Array.from(host.children) as HTMLElement[]) {
    const k = keys.get(el);
    if (k) { if (!old.has(k)) old.set(k, []); old.get(k)!.push(el); }
  }
  const first = host.children.length === 0;
  const next: (HTMLElement | null)[] = blocks.map((b) => old.get(refs.key + b.key)?.shift() ?? null);
  const todo = blocks.flatMap((b, i) => (next[i] ? [] : [i]));
  const made: HTMLElement[] = [];
  for (let t = 0; t < todo.length;) {
    const y = pause();
    if (y) {
      await y;
      if (stale()) return [];
      // A first render shows its first screens while the rest follows
      // (all at once: a page that grows block by block is laid out again each time).
      if (first && host.children.length < firstScreens) {
        const ready: HTMLElement[] = [];
        for (const el of next) { if (!el || ready.length >= firstScreens) break; ready.push(el); }
        host.append(...ready.slice(host.children.length));
      }
    }
    const batch: number[] = [];
    for (let chars = 0; t < todo.length && batch.length < batchBlocks && chars < batchChars; t++) {
      batch.push(todo[t]);
      chars += blocks[todo[t]].text.length;
    }
    const els = renderBatch(batch.map((i) => blocks[i]), refs.env, docPath);
    batch.forEach((i, k) => { next[i] = els[k]; keys.set(els[k], refs.key + blocks[i].key); made.push(els[k]); });
  }
  // Put the blocks in order; elements already in place are not touched, and
  // a run of blocks at the end goes in as one.
  const order = next as HTMLElement[];
  let i = 0;
  for (; i < order.length && i < host.children.length; i++) {
    if (host.children[i] !== order[i]) host.insertBefore(order[i], host.children[i]);
  }
  if (i < order.length) {
    const tail = document.createDocumentFragment();
    tail.append(...order.slice(i));
    host.append(tail);
  }
  while (host.children.length > order.length) host.lastElementChild!.remove();
  return made;
}

function markUnresolved(elements: HTMLElement[], path: string) {
  for (const el of elements) {
    for (const a of Array.from(el.querySelectorAll<HTMLAnchorElement>('a[data-wikilink]'))) {
      wikiLinkLeads(a.dataset.wikilink!, path).then((ok) => {
        if (!ok) { a.classList.add('unresolved'); a.title = 'No document of this name yet'; }
      });
    }
  }
}

/** How long typing must pause before the preview follows: longer for long texts. */
function pauseFor(chars: number): number {
  return chars < 100_000 ? 150 : chars < 1_000_000 ? 300 : 600;
}

export function Preview({ path }: { path: string }) {
  const host = useRef<HTMLDivElement>(null);
  const keys = useRef(new WeakMap<Element, string>());
  const generation = useRef(0);
  const [rendering, setRendering] = useState(false);
  const seq = editSeq.value;
  const docId = doc.value?.id;
  const hidden = reviewing.value !== null;

  useEffect(() => {
    const box = host.current!;
    if (hidden) return;
    const mine = ++generation.current;
    const stale = () => generation.current !== mine || !box.isConnected;
    const size = doc.value?.saved.length ?? 0;
    const timer = setTimeout(async () => {
      setRendering(true);
      try {
        const lines = currentLines();
        const front = frontMatterLines(headLines(lines, 500));
        const made = await renderInto(box, lines, front, path, stale, keys.current);
        if (!stale()) { markUnresolved(made, path); showHeading(box); }
      } catch (e) {
        if (!stale()) box.textContent = `The preview could not be shown: ${errorText(e)}`;
      } finally {
        if (!stale()) setRendering(false);
      }
    }, box.children.length ? pauseFor(size) : 0);
    return () => clearTimeout(timer);
  }, [seq, docId, path, hidden]);

  // A followed heading link brings its heading into view here too, once rendered.
  useEffect(() => { if (host.current) showHeading(host.current); }, [previewHeading.value]);

  async function onClick(ev: MouseEvent) {
    const a = (ev.target as HTMLElement).closest('a');
    if (!a) return;
    ev.preventDefault();
    const wiki = a.getAttribute('data-wikilink');
    if (wiki) { await followWikiLink(wiki, path); return; }
    const href = a.getAttribute('href') ?? '';
    if (/^(https?:|mailto:)/i.test(href)) {
      invokeIfPresent('open_url', { url: href }).catch((e) => notify('error', errorText(e)));
      return;
    }
    const [file, anchor] = splitAnchor(href);
    let decodedAnchor = anchor;
    try { decodedAnchor = anchor && decodeURIComponent(anchor); } catch { /* kept as written */ }
    if (!file) { await openAt(null, decodedAnchor, false); return; }
    let target: string;
    try { target = resolveRelative(parentOf(path), decodeURI(file)); } catch { target = file; }
    if (findNode(tree.value, target)) {
      if (decodedAnchor) await openAt(target, decodedAnchor, false); else await openDocument(target);
    } else notify('warning', `${target} is not in the project.`);
  }

  return (
    <div class="preview markdown-body" aria-busy={rendering} onClick={onClick}>
      <div ref={host} class="md-blocks" />
    </div>
  );
}

/** Scrolls the preview to the heading asked for, when it is rendered. */
function showHeading(box: HTMLElement) {
  const want = previewHeading.value;
  if (!want || want.docId !== doc.value?.id) return;
  const el = Array.from(box.querySelectorAll<HTMLElement>('h1, h2, h3, h4, h5, h6')).find((h) => h.id === want.slug);
  if (!el) return;
  el.scrollIntoView({ block: 'start' });
  previewHeading.value = null;
}

/** The first lines of a text, for finding its front matter. */
function headLines(lines: Iterable<string>, n: number): string[] {
  const out: string[] = [];
  for (const l of lines) { if (out.length >= n) break; out.push(l); }
  return out;
}

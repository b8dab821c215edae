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
import { notify, tree, doc, editSeq, graphRevision, reviewing, currentLines, previewHeading } from '../store';
import { followWikiLink, headingSlug, openAt, resolveWikiTarget, splitAnchor, resolveRelative } from '../links';
import { splitBlocks, type Block } from './blocks';
import { frontMatterLines, readProperties, propertiesHtml } from './frontmatter';

const md = new MarkdownIt({ html: true, linkify: true });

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
  const tpl = document.createElement('template');
  tpl.innerHTML = DOMPurify.sanitize(html, purify);
  for (const img of Array.from(tpl.content.querySelectorAll('img'))) {
    const src = img.getAttribute('src') ?? '';
    if (src && !/^[a-z][a-z0-9+.-]*:/i.test(src)) {
      try { img.setAttribute('src', projectFileUrl(resolveRelative(parentOf(docPath), decodeURI(src)))); } catch { /* a malformed address stays */ }
    }
  }
  return tpl.content;
}

/** Pure, sanitized HTML of a whole Markdown text (dialogs, the terms). */
export function renderMarkdown(text: string, docPath: string): string {
  const box = document.createElement('div');
  box.append(toFragment(md.render(text), docPath));
  return box.innerHTML;
}

/** The Markdown of one block; front matter becomes the properties table. */
function renderBlock(b: Block, env: object, docPath: string): HTMLElement {
  const el = document.createElement('div');
  el.className = 'md-block';
  if (b.frontMatter) {
    const lines = b.text.split('\n');
    el.innerHTML = propertiesHtml(readProperties(lines.slice(1, -1)));
    el.classList.add('front-matter');
  } else {
    el.append(toFragment(md.render(b.text, { ...env }), docPath));
  }
  return el;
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

/** Renders text into host block by block, reusing the elements of unchanged
 *  blocks. Stops early when `stale()` says a newer render has started. */
async function renderInto(host: HTMLElement, lines: Iterable<string>, frontLines: number, docPath: string,
  stale: () => boolean, keys: WeakMap<Element, string>): Promise<HTMLElement[]> {
  let sliceEnd = performance.now() + sliceMs;
  const pause = () => {
    if (performance.now() < sliceEnd) return null;
    return new Promise<void>((r) => setTimeout(() => { sliceEnd = performance.now() + sliceMs; r(); }, 0));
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
  const made: HTMLElement[] = [];
  const next: HTMLElement[] = [];
  for (const b of blocks) {
    const key = refs.key + b.key;
    let el = old.get(key)?.shift();
    if (!el) {
      const y = pause();
      if (y) {
        await y;
        if (stale()) return [];
        // A first render shows what is ready while the rest follows.
        if (first) host.append(...next.slice(host.children.length));
      }
      el = renderBlock(b, refs.env, docPath);
      keys.set(el, key);
      made.push(el);
    }
    next.push(el);
  }
  // Put the blocks in order; elements already in place are not touched.
  for (let i = 0; i < next.length; i++) {
    if (host.children[i] !== next[i]) host.insertBefore(next[i], host.children[i] ?? null);
  }
  while (host.children.length > next.length) host.lastElementChild!.remove();
  return made;
}

/** Whether a wiki target names a note, asked once per target until the graph changes. */
const known = new Map<string, Promise<boolean>>();
let knownFor = -1;
function targetExists(raw: string): Promise<boolean> {
  if (knownFor !== graphRevision.value) { known.clear(); knownFor = graphRevision.value; }
  const [target] = splitAnchor(raw);
  if (!target) return Promise.resolve(true);
  if (!known.has(target)) known.set(target, resolveWikiTarget(target).then((k) => k !== null, () => true));
  return known.get(target)!;
}

function markUnresolved(elements: HTMLElement[]) {
  for (const el of elements) {
    for (const a of Array.from(el.querySelectorAll<HTMLAnchorElement>('a[data-wikilink]'))) {
      targetExists(a.dataset.wikilink!).then((ok) => {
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
        if (!stale()) { markUnresolved(made); showHeading(box); }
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
    if (wiki) { await followWikiLink(wiki); return; }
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

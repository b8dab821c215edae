// The one place where Markdown becomes HTML: markdown-it with wiki links
// ([[target]], [[target|label]], [[target#heading]], [[#heading]]), headings
// that carry the slug of their text as their id, and front matter shown as a
// table of properties. The HTML is not yet safe: whoever puts it into the
// page sanitizes it first. Used by the preview's worker (block by block) and
// by the page itself for dialogs; it imports nothing of the page's state.
import MarkdownIt from 'markdown-it';
import { headingSlug, splitAnchor } from '../link_names';
import { readProperties, propertiesHtml } from './frontmatter';
import { markdownExtras } from './markdown_extras';
import { callouts } from './callouts';
import { taskItems } from './tasks';
import type { Block } from './blocks';

const md = new MarkdownIt({ html: true, linkify: true });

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

callouts(md);
// An embed ("![[Note]]", "![[Note#Heading]]", "![[image.png|600]]") is an
// empty slot here: the page fills it with the note's text or the image.
md.inline.ruler.before('link', 'wikiembed', (state, silent) => {
  if (state.src.charCodeAt(state.pos) !== 0x21 /* ! */) return false;
  const m = /^!\[\[([^\]\n|]*)(?:\|([^\]\n]+))?\]\]/.exec(state.src.slice(state.pos, state.pos + 1024));
  if (!m || !m[1].trim()) return false;
  if (!silent) {
    const slot = state.push('html_inline', '', 0);
    const attr = (v: string) => md.utils.escapeHtml(v);
    slot.content = `<span class="embed-slot" data-embed="${attr(m[1].trim())}" data-embed-size="${attr((m[2] ?? '').trim())}"></span>`;
  }
  state.pos += m[0].length;
  return true;
});

// A "mermaid" code block is drawn as a diagram by the page; here it stays
// its code, marked, so that without the drawing it still reads.
const fence = md.renderer.rules.fence!;
md.renderer.rules.fence = (tokens, idx, options, env, self) => {
  const t = tokens[idx];
  if (t.info.trim().split(/\s+/)[0].toLowerCase() !== 'mermaid') return fence(tokens, idx, options, env, self);
  return `<div class="mermaid-diagram"><pre><code class="language-mermaid">${md.utils.escapeHtml(t.content)}</code></pre></div>\n`;
};

// A block's id ("A line ^q1", for "![[Note#^q1]]") names the block: it is
// no text of it.
md.core.ruler.after('inline', 'velna_block_ids', (state) => {
  for (const t of state.tokens) {
    const last = t.type === 'inline' ? t.children?.[t.children.length - 1] : undefined;
    if (last?.type === 'text') last.content = last.content.replace(/\s+\^[A-Za-z0-9-]+$/, '');
  }
});

markdownExtras(md);

md.renderer.rules.heading_open = (tokens, idx, options, _env, self) => {
  const inline = tokens[idx + 1];
  if (inline?.type === 'inline') tokens[idx].attrSet('id', headingSlug(inline.content));
  return self.renderToken(tokens, idx, options);
};

/** The attributes and tags the sanitizer keeps or drops beyond its defaults. */
export const sanitizeOptions = { ADD_ATTR: ['data-wikilink'], FORBID_TAGS: ['style', 'form'] };

/** The task items of a Markdown text, as the preview shows their boxes. */
export function taskItemsOf(text: string) {
  return taskItems(md.parse(text, {}));
}

/** HTML of a whole Markdown text (not sanitized). */
export function markdownHtml(text: string): string {
  return md.render(text);
}

/** Link reference definitions anywhere in the text, so that a block using
 *  one finds it; `key` changes when the definitions do. */
export function referenceEnv(blocks: Block[]): { env: object; key: string } {
  const defs = blocks.filter((b) => /^ {0,3}\[[^\]]+\]:/m.test(b.text)).map((b) => b.text);
  if (!defs.length) return { env: {}, key: '' };
  const env: any = {};
  md.parse(defs.join('\n\n'), env);
  return { env: { references: env.references }, key: 'r' + defs.join('').length + ':' };
}

/** HTML of one block (not sanitized); front matter becomes the properties table. */
export function blockHtml(b: Block, env: object): string {
  return b.frontMatter ? propertiesHtml(readProperties(b.text.split('\n').slice(1, -1))) : md.render(b.text, { ...env });
}

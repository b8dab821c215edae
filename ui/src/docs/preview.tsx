// The rendered Markdown: markdown-it, then DOMPurify, so the document's HTML
// never runs script. Wiki links open their target; images come through the
// project-file scheme.
import MarkdownIt from 'markdown-it';
import DOMPurify from 'dompurify';
import { useEffect, useMemo, useRef } from 'preact/hooks';
import { invokeIfPresent, projectFileUrl, errorText } from '../bridge';
import { openDocument, parentOf, findNode } from '../actions';
import { notify, tree } from '../store';

const md = new MarkdownIt({ html: true, linkify: true });

// [[target]], [[target|label]], [[target#heading]]
md.inline.ruler.before('link', 'wikilink', (state, silent) => {
  const src = state.src.slice(state.pos);
  const m = /^\[\[([^\]\n|#]+)(#[^\]\n|]*)?(?:\|([^\]\n]+))?\]\]/.exec(src);
  if (!m) return false;
  if (!silent) {
    const open = state.push('wikilink_open', 'a', 1);
    open.attrSet('href', '#');
    open.attrSet('data-wikilink', m[1].trim());
    open.attrSet('class', 'wikilink');
    const text = state.push('text', '', 0);
    text.content = (m[3] ?? m[1]).trim();
    state.push('wikilink_close', 'a', -1);
  }
  state.pos += m[0].length;
  return true;
});

function resolveRelative(base: string, target: string) {
  const parts = (base ? base.split('/') : []);
  for (const seg of target.split('/')) {
    if (seg === '..') parts.pop();
    else if (seg && seg !== '.') parts.push(seg);
  }
  return parts.join('/');
}

/** Pure, sanitized HTML of a Markdown text, images rewritten to the project-file scheme. */
export function renderMarkdown(text: string, docPath: string): string {
  const html = DOMPurify.sanitize(md.render(text), { ADD_ATTR: ['data-wikilink'], FORBID_TAGS: ['style', 'form'] });
  const tpl = document.createElement('template');
  tpl.innerHTML = html;
  for (const img of Array.from(tpl.content.querySelectorAll('img'))) {
    const src = img.getAttribute('src') ?? '';
    if (src && !/^[a-z][a-z0-9+.-]*:/i.test(src)) img.setAttribute('src', projectFileUrl(resolveRelative(parentOf(docPath), decodeURI(src))));
  }
  return tpl.innerHTML;
}

export function Preview({ text, path }: { text: string; path: string }) {
  const host = useRef<HTMLDivElement>(null);
  const html = useMemo(() => renderMarkdown(text, path), [text, path]);

  // Mark the wiki links that resolve to nothing.
  useEffect(() => {
    const links = Array.from(host.current?.querySelectorAll<HTMLAnchorElement>('a[data-wikilink]') ?? []);
    let live = true;
    for (const a of links) {
      invokeIfPresent<string | null>('resolve_wiki_link_command', { target: a.dataset.wikilink })
        .then((key) => {
          const unresolved = key === undefined ? guessWikiTarget(a.dataset.wikilink!) === null : key === null;
          if (live && unresolved) { a.classList.add('unresolved'); a.title = 'No document of this name yet'; }
        })
        .catch(() => { /* shown on click */ });
    }
    return () => { live = false; };
  }, [html]);

  async function onClick(ev: MouseEvent) {
    const a = (ev.target as HTMLElement).closest('a');
    if (!a) return;
    ev.preventDefault();
    const wiki = a.getAttribute('data-wikilink');
    if (wiki) {
      try {
        const key = await invokeIfPresent<string | null>('resolve_wiki_link_command', { target: wiki });
        const fallback = key === undefined ? guessWikiTarget(wiki) : key;
        if (fallback) openDocument(fallback);
        else notify('warning', `No document is named “${wiki}” yet.`);
      } catch (e) {
        notify('error', `The link “${wiki}” could not be followed: ${errorText(e)}`);
      }
      return;
    }
    const href = a.getAttribute('href') ?? '';
    if (/^(https?:|mailto:)/i.test(href)) {
      invokeIfPresent('open_url', { url: href }).catch((e) => notify('error', errorText(e)));
    } else if (href && !href.startsWith('#')) {
      const target = resolveRelative(parentOf(path), decodeURI(href.split('#')[0]));
      if (findNode(tree.value, target)) openDocument(target);
      else notify('warning', `${target} is not in the project.`);
    }
  }

  return <div class="preview markdown-body" ref={host} onClick={onClick} dangerouslySetInnerHTML={{ __html: html }} />;
}

// Without the link graph: a file of that name in the tree.
function guessWikiTarget(target: string): string | null {
  const want = target.toLowerCase().replace(/\.md$/, '');
  let hit: string | null = null;
  const walk = (nodes: typeof tree.value) => {
    for (const n of nodes) {
      if (hit) return;
      const bare = (t: string) => t.toLowerCase().replace(/\.md$/, '');
      if (!n.is_directory && (bare(n.name) === want || bare(n.path) === want)) hit = n.path;
      if (n.children) walk(n.children);
    }
  };
  walk(tree.value);
  return hit;
}

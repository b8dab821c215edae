// Embeds in the preview: "![[Note]]", "![[Note#Heading]]" and
// "![[Note#^block]]" show that note's text (or the section, or the block)
// in a framed box with a link that opens it; "![[photo.png|600]]" shows the
// image, 600 pixels wide. The Markdown renderer leaves an empty slot for
// each (markdown.ts); the page fills the slots of the blocks it shows,
// reading notes through the project-file scheme and sanitising what it
// renders as it does every block. Embeds inside embeds are filled too, to a
// few levels, and a note never embeds itself (by heading or block either)
// inside its own box. However the embeds fan out, one filling draws at most
// `maxEmbedBoxes` boxes: a short note naming a section that embeds itself
// many times over would otherwise grow the page without end; the slots left
// over say how many were not shown.
import { projectFileUrl } from '../bridge';
import { resolveWikiTarget, headingsOf, findHeading, splitAnchor } from '../links';
import { frontMatterLines } from './frontmatter';

/** Levels of embeds within embeds that are shown. */
const maxDepth = 3;
/** Boxes (notes and images) one filling draws, nested ones included. */
export const maxEmbedBoxes = 50;

/** What is left of one filling's boxes; shared by every level of it. */
export type EmbedBudget = { left: number };
export function embedBudget(boxes = maxEmbedBoxes): EmbedBudget {
  return { left: boxes };
}
const imageFile = /\.(png|jpe?g|gif|webp|svg|bmp|avif)$/i;
const noteFile = /\.(md|markdown|txt)$/i;

/** The part of a note an embed names: the section under a heading (to the
 *  next heading of its level or above), the paragraph or list item marked
 *  "^id", or the whole text without its front matter; null when the named
 *  part is not there. */
export function embeddedPart(text: string, anchor: string | null): string | null {
  const lines = text.split(/\r?\n/);
  if (!anchor) return lines.slice(frontMatterLines(lines)).join('\n');
  if (anchor.startsWith('^')) {
    const id = anchor.slice(1).replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    const marker = new RegExp(`\\s\\^${id}\\s*$`);
    const at = lines.findIndex((l) => marker.test(l));
    if (at < 0) return null;
    // A list item stands alone; a paragraph runs between blank lines.
    let from = at, to = at;
    if (!/^\s*([-*+]|\d+[.)])\s/.test(lines[at])) {
      while (from > 0 && lines[from - 1].trim()) from--;
      while (to + 1 < lines.length && lines[to + 1].trim()) to++;
    }
    return lines.slice(from, to + 1).map((l) => l.replace(marker, '')).join('\n');
  }
  const headings = headingsOf(text);
  const h = findHeading(headings, anchor, true);
  if (!h) return null;
  const next = headings.find((o) => o.line > h.line && o.level <= h.level);
  return lines.slice(h.line, next ? next.line : lines.length).join('\n');
}

/** What the page renders a piece of Markdown with, sanitised, for a note at
 *  a path (away from the page's thread where it can). */
export type RenderInto = (markdown: string, notePath: string) => Promise<DocumentFragment>;

function openLink(raw: string, label: string): HTMLAnchorElement {
  const a = document.createElement('a');
  a.href = '#';
  a.className = 'wikilink';
  a.dataset.wikilink = raw;
  a.textContent = label;
  return a;
}

function note(slot: HTMLElement, text: string) {
  const span = document.createElement('span');
  span.className = 'embed-missing';
  span.textContent = text;
  slot.replaceChildren(span);
}

/** Fills the embed slots inside `root`, which shows the note at `source`,
 *  then tells in place how many were left out for want of budget. */
export async function fillEmbeds(root: HTMLElement, source: string, render: RenderInto, budget = embedBudget()): Promise<void> {
  await fillLevel(root, source, render, budget, [source]);
  const left = Array.from(root.querySelectorAll<HTMLElement>('.embed-slot[data-skipped]'));
  if (!left.length || !left[0].isConnected) return;
  const more = document.createElement('span');
  more.className = 'embed-more muted small';
  more.textContent = left.length === 1 ? '1 more embed not shown' : `${left.length} more embeds not shown`;
  left[0].replaceChildren(more);
}

async function fillLevel(root: HTMLElement, source: string, render: RenderInto, budget: EmbedBudget, chain: string[]): Promise<void> {
  const slots = Array.from(root.querySelectorAll<HTMLElement>('.embed-slot:not([data-filled])'));
  await Promise.all(slots.map(async (slot) => {
    slot.dataset.filled = '1';
    // Taken before the first wait, so the budget goes to slots in the
    // order they stand, outer levels first.
    if (budget.left <= 0) { slot.dataset.skipped = '1'; return; }
    budget.left--;
    const raw = slot.dataset.embed ?? '';
    const [target, anchor] = splitAnchor(raw);
    const key = target ? await resolveWikiTarget(target, source).catch(() => null) : source;
    if (!slot.isConnected) return;
    if (!key) { note(slot, `“${target}” is not in the project yet.`); return; }
    // The link opens the embedded note from anywhere: by its path.
    const link = openLink(key.replace(noteFile, '') + (anchor ? `#${anchor}` : ''), `Open ${key}${anchor ? ` › ${anchor.replace(/^\^/, '')}` : ''}`);
    if (imageFile.test(key)) {
      const img = document.createElement('img');
      img.src = projectFileUrl(key);
      img.alt = target;
      const size = /^(\d+)(?:x(\d+))?$/.exec((slot.dataset.embedSize ?? '').trim());
      if (size) { img.width = Number(size[1]); if (size[2]) img.height = Number(size[2]); }
      slot.replaceChildren(img);
      return;
    }
    if (!noteFile.test(key)) { slot.replaceChildren(link); return; }
    const box = document.createElement('div');
    box.className = 'embed';
    const head = document.createElement('div');
    head.className = 'embed-head';
    head.append(link);
    box.append(head);
    slot.replaceChildren(box);
    if (chain.length > maxDepth || chain.includes(key)) {
      note(box.appendChild(document.createElement('div')), 'Embedded within itself: open it to read it.');
      return;
    }
    let text: string;
    try {
      const r = await fetch(projectFileUrl(key));
      if (!r.ok) throw new Error(String(r.status));
      text = await r.text();
    } catch {
      note(box.appendChild(document.createElement('div')), `${key} could not be read.`);
      return;
    }
    const part = embeddedPart(text, anchor);
    const body = document.createElement('div');
    body.className = 'embed-body';
    box.append(body);
    if (part === null) { note(body, `“${anchor}” is not in ${key}.`); return; }
    const shown = await render(part, key);
    if (!body.isConnected) return;
    body.append(shown);
    await fillLevel(body, key, render, budget, [...chain, key]);
  }));
}

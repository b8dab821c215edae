// What the preview adds to markdown-it: task items with a check box that a
// click ticks off in the note, and blocks that take their writing direction
// from their own text, so a right-to-left paragraph, list or heading reads
// as one beside left-to-right ones. A block of text takes dir="auto"; a
// block that holds others (a list, a quote, a table) is given the direction
// of its first letter, since dir="auto" passes over children that have a
// direction of their own.
import type { MarkdownIt, StateCore } from 'markdown-it';
import { openEditorView } from '../store';
import { splitBlocks } from './blocks';
import { frontMatterLines } from './frontmatter';
import { leadingBox, taskItems, toggleTask } from './tasks';
import { textDirection } from './direction';

const textBlocks = new Set(['paragraph_open', 'heading_open', 'list_item_open', 'th_open', 'td_open']);
const holders = new Set(['bullet_list_open', 'ordered_list_open', 'blockquote_open', 'table_open']);

type Token = { type: string; level: number; content: string; nesting: number };

/** The direction of the first letter inside the block that opens at `i`. */
function holderDirection(tokens: Token[], i: number): 'rtl' | 'ltr' {
  for (let j = i + 1; j < tokens.length && !(tokens[j].level === tokens[i].level && tokens[j].nesting < 0); j++) {
    const found = tokens[j].type === 'inline' ? textDirection(tokens[j].content) : null;
    if (found) return found;
  }
  return 'ltr';
}

let parser: MarkdownIt | null = null;

export function markdownExtras(md: MarkdownIt) {
  parser = md;
  md.core.ruler.push('velna_tasks_and_direction', (state: StateCore) => {
    const tokens = state.tokens;
    tokens.forEach((t, i) => {
      if (textBlocks.has(t.type)) t.attrSet('dir', 'auto');
      else if (holders.has(t.type)) t.attrSet('dir', holderDirection(tokens, i));
    });
    for (const item of taskItems(tokens)) {
      const inline = tokens[item.inline];
      const first = inline.children?.[0];
      if (!first || first.type !== 'text' || !leadingBox.test(first.content)) continue;
      first.content = first.content.replace(leadingBox, '');
      const box = new state.Token('html_inline', '', 0);
      box.content = `<input type="checkbox" class="task-box" aria-label="Task done"${item.checked ? ' checked' : ''}>`;
      inline.children!.unshift(box);
      tokens[item.inline - 2].attrJoin('class', 'task-item');
    }
  });
  if (!listening) {
    listening = true;
    document.addEventListener('click', onBoxClick);
  }
}

let listening = false;

/** The line (0-based) a preview block starts on in the editor's text, and
 *  that block's text; null when the preview shows another number of
 *  blocks than the text has now (it is still following an edit). */
async function blockOf(lines: () => Iterable<string>, index: number, shown: number): Promise<{ start: number; text: string } | null> {
  const head: string[] = [];
  for (const l of lines()) { if (head.length >= 500) break; head.push(l); }
  const blocks = await splitBlocks(lines(), frontMatterLines(head), () => null);
  if (blocks.length !== shown || !blocks[index]) return null;
  let start = 0;
  for (let i = 0; i < index; i++) start += blocks[i].text.split('\n').length;
  return { start, text: blocks[index].text };
}

/** A click on a preview's box ticks the task off in the editor, as one
 *  undoable edit; the box itself is left as the text has it (the preview
 *  draws it again from the text, and keeps the element of a block whose
 *  text comes back, so a box turned by the click would show a state the
 *  text does not have). The box is found as the same item of its block's
 *  text now, so an edit since the preview was drawn never ticks another. A
 *  box shown anywhere else (a dialog) stays as it is. */
function onBoxClick(e: MouseEvent) {
  const box = (e.target as HTMLElement | null)?.closest?.('input.task-box') as HTMLInputElement | null;
  if (!box) return;
  const wasChecked = !box.checked; // the click has turned it, until the click is cancelled
  e.preventDefault();
  const host = box.closest('.preview .md-blocks');
  const block = box.closest('.md-block');
  const view = openEditorView();
  if (!host || !block || !view || !parser) return;
  const nth = Array.from(block.querySelectorAll('input.task-box')).indexOf(box);
  const index = Array.prototype.indexOf.call(host.children, block);
  const lines = () => ({ [Symbol.iterator]: () => view.state.doc.iterLines() });
  blockOf(lines, index, host.children.length).then((found) => {
    if (!found || openEditorView() !== view) return;
    const items = taskItems(parser!.parse(found.text, {}) as any);
    const shown = block.querySelectorAll('input.task-box').length;
    if (items.length === shown && items[nth]) toggleTask(view, found.start + items[nth].line + 1, wasChecked);
  }, () => {});
}

// What the preview adds to markdown-it: task items with a check box that a
// click ticks off in the note, and blocks that take their writing direction
// from their own text, so a right-to-left paragraph, list or heading reads
// as one beside left-to-right ones. A block of text takes dir="auto"; a
// block that holds others (a list, a quote, a table) is given the direction
// of its first letter, since dir="auto" passes over children that have a
// direction of their own. Nothing here touches the page: the preview's
// worker renders with it, and the preview handles the clicks on the boxes.
import type { MarkdownIt, StateCore } from 'markdown-it';
import { leadingBox, taskItems } from './tasks';
import { textDirection } from './direction';

const textBlocks = new Set(['paragraph_open', 'heading_open', 'list_item_open', 'th_open', 'td_open', 'callout_title_open']);
const holders = new Set(['bullet_list_open', 'ordered_list_open', 'blockquote_open', 'table_open', 'callout_open']);

type Token = { type: string; level: number; content: string; nesting: number };

/** The direction of the first letter inside the block that opens at `i`
 *  (a task's box is not text: the "x" of "[x]" does not count). */
function holderDirection(tokens: Token[], i: number): 'rtl' | 'ltr' {
  for (let j = i + 1; j < tokens.length && !(tokens[j].level === tokens[i].level && tokens[j].nesting < 0); j++) {
    const found = tokens[j].type === 'inline' ? textDirection(tokens[j].content.replace(leadingBox, '')) : null;
    if (found) return found;
  }
  return 'ltr';
}

export function markdownExtras(md: MarkdownIt) {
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
}

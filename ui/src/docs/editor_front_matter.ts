// The editor's Markdown knows a note's front matter: the block between two
// "---" lines at the very start is properties, shown muted, never a heading
// (its closing "---" under a line of text would otherwise read as the line
// under a heading). The same rule as the preview's: the closing line within
// the first 500 lines.
import type { MarkdownConfig } from '@lezer/markdown';
import { tags as t } from '@lezer/highlight';

const fence = /^(---|\.\.\.)\s*$/;
const maxLines = 500;

export const frontMatter: MarkdownConfig = {
  defineNodes: [{ name: 'FrontMatter', block: true, style: t.meta }],
  parseBlock: [{
    name: 'FrontMatter',
    before: 'HorizontalRule',
    parse(cx, line) {
      if (cx.lineStart !== 0 || !/^---\s*$/.test(line.text)) return false;
      const start = cx.lineStart;
      let n = 0;
      while (n < maxLines && cx.nextLine()) {
        n++;
        if (fence.test(line.text)) {
          cx.nextLine();
          cx.addElement(cx.elt('FrontMatter', start, cx.prevLineEnd()));
          return true;
        }
      }
      // Unclosed: the parser cannot go back over the lines read, so they stay
      // one muted block (a note that starts with a rule and no close is rare).
      cx.addElement(cx.elt('FrontMatter', start, cx.prevLineEnd()));
      return true;
    },
  }],
};

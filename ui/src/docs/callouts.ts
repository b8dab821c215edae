// Callouts: a quote that opens with "[!type]" is a titled, coloured box:
//   > [!warning] Mind the gap
//   > The text of the box.
// "[!type]-" makes it folded and "[!type]+" foldable and open (a
// <details>); the title is the rest of the first line, or the type's name.
// Callouts nest as quotes do. The type only chooses the colour (a
// data-callout attribute, letters, digits and dashes only); the title is
// Markdown of its own, rendered and sanitised as the rest of the note.
import type { MarkdownIt, StateCore } from 'markdown-it';

const head = /^\[!([A-Za-z0-9-]+)\]([+-]?)[ \t]*(.*)$/;

type Token = StateCore['tokens'][number];

/** The index of the token that closes the one opened at `i`. */
function closing(tokens: Token[], i: number): number {
  let depth = 0;
  for (let j = i; j < tokens.length; j++) {
    depth += tokens[j].nesting;
    if (depth === 0) return j;
  }
  return tokens.length - 1;
}

function title(type: string): string {
  return type.charAt(0).toUpperCase() + type.slice(1).replace(/-/g, ' ');
}

function markCallouts(state: StateCore) {
  const tokens = state.tokens;
  for (let i = 0; i < tokens.length; i++) {
    if (tokens[i].type !== 'blockquote_open' || tokens[i + 1]?.type !== 'paragraph_open' || tokens[i + 2]?.type !== 'inline') continue;
    const inline = tokens[i + 2];
    const firstLine = inline.content.split('\n', 1)[0];
    const m = head.exec(firstLine);
    if (!m) continue;
    const [, type, fold, text] = m;
    const foldable = fold !== '';
    const open = tokens[i], close = tokens[closing(tokens, i)];
    open.type = 'callout_open'; open.tag = foldable ? 'details' : 'div';
    close.type = 'callout_close'; close.tag = open.tag;
    open.attrSet('class', 'md-callout');
    open.attrSet('data-callout', type.toLowerCase());
    if (fold === '+') open.attrSet('open', '');
    const titleOpen = new state.Token('callout_title_open', foldable ? 'summary' : 'div', 1);
    titleOpen.attrSet('class', 'md-callout-title');
    const titleText = new state.Token('inline', '', 0);
    titleText.content = text.trim() || title(type);
    titleText.children = [];
    titleText.map = inline.map;
    const titleClose = new state.Token('callout_title_close', titleOpen.tag, -1);
    const rest = inline.content.slice(firstLine.length + 1);
    const added = [titleOpen, titleText, titleClose];
    if (rest.trim()) {
      inline.content = rest;
      tokens.splice(i + 1, 0, ...added);
    } else {
      tokens.splice(i + 1, 3, ...added);  // the first paragraph was the title alone
    }
  }
}

export function callouts(md: MarkdownIt) {
  // Before inline parsing, so that the title and the text left are parsed as any other.
  md.core.ruler.before('inline', 'velna_callouts', markCallouts);
}

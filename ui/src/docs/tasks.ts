// Task list items ("- [ ] to do", "- [x] done"): where the box of one is in
// a line of Markdown, and which items markdown-it takes for tasks. Nothing
// here touches the page, so the preview's worker uses it too.

export type Box = { at: number; checked: boolean };

// Quote marks and indentation, the list marker, then the box and a space or
// the end of the line. The marker is optional for the first line of an
// item's text that stands on a line of its own.
const withMarker = /^((?:[ \t]*>)*[ \t]*(?:[-*+]|\d{1,9}[.)])[ \t]+)\[([ xX])\](?=[ \t]|$)/;
const markerOptional = /^((?:[ \t]*>)*[ \t]*(?:(?:[-*+]|\d{1,9}[.)])[ \t]+)?)\[([ xX])\](?=[ \t]|$)/;
/** The box at the start of an item's text. */
export const leadingBox = /^\[([ xX])\](?:[ \t]+|$)/;

/** Where the box of a task item's line is (the "[" of "[ ]"), or null. */
export function taskBox(text: string, needsMarker = true): Box | null {
  const m = (needsMarker ? withMarker : markerOptional).exec(text);
  return m ? { at: m[1].length, checked: m[2] !== ' ' } : null;
}

type Token = { type: string; content: string; map: [number, number] | null };

/** The items markdown-it reads as tasks: the index of each one's inline
 *  token, the line its text starts on, and whether it is ticked. */
export function taskItems(tokens: Token[]): { inline: number; line: number; checked: boolean }[] {
  const out = [];
  for (let i = 2; i < tokens.length; i++) {
    const t = tokens[i];
    if (t.type !== 'inline' || tokens[i - 1].type !== 'paragraph_open' || tokens[i - 2].type !== 'list_item_open') continue;
    const m = leadingBox.exec(t.content);
    if (m && tokens[i - 1].map) out.push({ inline: i, line: tokens[i - 1].map![0], checked: m[1] !== ' ' });
  }
  return out;
}

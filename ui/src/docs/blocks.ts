// A Markdown text cut into its top-level blocks, each with a short key made
// from its content, so that after an edit the preview renders again only the
// blocks that changed. The cut falls on a blank line outside fenced code
// where the next line starts a new block at the margin (not a list item, an
// indented continuation or a table row); a run without such a place is cut
// at a blank line once it grows large, and at any line once it grows huge.

/** `line`: the 0-based line of the note where the block starts. */
export type Block = { key: string; text: string; line: number; frontMatter?: boolean };

const fence = /^\s{0,3}(`{3,}|~{3,})/;
const continues = /^(\s|[-*+]\s|\d{1,9}[.)]\s|\|)/;
const soft = 64 * 1024;
const hard = 512 * 1024;

/** Two 32-bit string hashes and the length: collisions are out of reach for a note. */
function keyOf(s: string): string {
  let a = 0x811c9dc5, b = 0x9e3779b9;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    a = Math.imul(a ^ c, 16777619);
    b = Math.imul(b + c, 2246822507) ^ (b >>> 13);
  }
  return `${s.length}:${(a >>> 0).toString(36)}:${(b >>> 0).toString(36)}`;
}

/** Cuts the lines into blocks. `yieldNow` is asked now and then, so a long
 *  text can be cut in slices between which the page stays responsive. */
export async function splitBlocks(lines: Iterable<string>, frontLines: number, yieldNow: () => Promise<void> | null): Promise<Block[]> {
  const blocks: Block[] = [];
  let current: string[] = [];
  let size = 0;
  let inFence: string | null = null;
  let blankBefore = false;
  let n = 0;
  let start = 0;
  const cut = (front = false) => {
    if (!current.length) return;
    const text = current.join('\n');
    blocks.push({ key: (front ? 'fm:' : '') + keyOf(text), text, line: start, frontMatter: front || undefined });
    current = [];
    size = 0;
  };
  for (const line of lines) {
    if (++n % 2000 === 0) { const y = yieldNow(); if (y) await y; }
    if (n <= frontLines) {
      current.push(line);
      if (n === frontLines) cut(true);
      continue;
    }
    const blank = line.trim() === '';
    if (inFence === null && !blank && blankBefore && current.length &&
        (!continues.test(line) || size > soft)) cut();
    else if (size > hard && inFence === null) cut();
    const f = fence.exec(line);
    if (f) inFence = inFence === null ? f[1][0] : f[1][0] === inFence ? null : inFence;
    if (!current.length) start = n - 1;
    current.push(line);
    size += line.length + 1;
    blankBefore = blank;
  }
  cut();
  return blocks;
}

// The messages between the preview and its worker (types only).

/** `render`: the whole text with the first request for a note, after that
 *  only the editor's changes since the last one (a ChangeSet in its JSON
 *  form). `html`: the HTML of blocks by key, for the stretch coming into
 *  view. `find`: the block that holds the heading with this slug.
 *  `markdown`: the HTML of a text of no open note (an embedded one). */
export type PreviewRequest =
  | { kind: 'render'; docId: number; seq: number; text?: string; changes?: unknown }
  | { kind: 'html'; docId: number; id: number; keys: string[] }
  | { kind: 'find'; docId: number; id: number; slug: string }
  | { kind: 'close'; docId: number }
  | { kind: 'markdown'; id: number; text: string };

/** One block of the note: `html` comes along only for a few changed blocks;
 *  the rest is asked for as it comes into view. `line`: the 0-based line
 *  where it starts. */
export type RenderedBlock = { key: string; line: number; chars: number; frontMatter?: boolean; html?: string };

/** The new block list as a change of the one sent before: its first `head`
 *  and last `tail` blocks are kept (the tail's start lines given anew), with
 *  `middle` between them. */
export type PreviewReply =
  | { kind: 'blocks'; docId: number; seq: number; head: number; tail: number; middle: RenderedBlock[]; tailLines: number[] }
  | { kind: 'html'; docId: number; id: number; html: [string, string][] }
  | { kind: 'found'; docId: number; id: number; key: string | null }
  | { kind: 'markdown'; id: number; html: string }
  | { kind: 'error'; docId: number; seq: number; error: string };

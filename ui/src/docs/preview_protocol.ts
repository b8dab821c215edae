// The messages between the preview and its worker (types only).

/** The whole text with the first request for a note; after that only the
 *  editor's changes since the last request (a ChangeSet in its JSON form). */
export type PreviewRequest =
  | { kind: 'render'; docId: number; seq: number; text?: string; changes?: unknown }
  | { kind: 'close'; docId: number };

/** One block of the rendered note: `html` only when the page has not had it
 *  under this key before. `line`: the 0-based line where it starts. */
export type RenderedBlock = { key: string; line: number; chars: number; frontMatter?: boolean; html?: string };

/** The new block list as a change of the one sent before: its first `head`
 *  and last `tail` blocks are kept (the tail's start lines given anew), with
 *  `middle` between them. */
export type PreviewReply =
  | { docId: number; seq: number; head: number; tail: number; middle: RenderedBlock[]; tailLines: number[]; total: number; error?: undefined }
  | { docId: number; seq: number; error: string };

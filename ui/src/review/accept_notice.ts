// What the page says once an accept is done, whole or file by file: what was
// accepted and, when it replaced a text, the version that keeps that text,
// with a button that opens what the accept changed.
import { notify } from '../store';
import { versionOfProposal, showVersionChange } from '../history/version_diffs';
import { when } from '../dates';
import type { FileChange, Proposal } from '../types';

/** `accepted`: the changes this accept applied; `open`: the focused note;
 *  `editsSaved`: its unsaved edits were saved first. */
export async function noticeAfterAccept(p: Proposal, accepted: FileChange[], open: string | undefined, editsSaved: boolean, whole: boolean) {
  // The focused note when the accept edited it, else the first file it edited.
  const edited = accepted.filter((c) => c.operation === 'edit').map((c) => c.file_path);
  const named = open && edited.includes(open) ? open : edited[0];
  const kept = named ? await versionOfProposal(named, p.id) : null;
  const replaced = kept ? ` The text it replaced is kept in the history of ${named}, in the version “Accepted proposal” of ${when(kept.v.timestamp)}.` : '';
  const showIt = kept ? { label: 'Show what it replaced', run: () => showVersionChange(named!, kept.v, kept.older) } : undefined;
  const what = whole ? `Accepted: ${p.description}.` : `Accepted ${accepted.map((c) => c.new_path ?? c.file_path).join(', ')} of “${p.description}”.`;
  if (editsSaved) {
    notify('info', `${what} Your unsaved edits of ${open} were saved before the proposal changed it.${replaced}`, 20000, undefined, showIt);
  } else {
    notify('info', `${what}${replaced}`, kept ? 12000 : 6000, undefined, showIt);
  }
}

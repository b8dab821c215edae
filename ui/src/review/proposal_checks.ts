// What an accept checks before it goes: the notes whose text it replaces,
// and the links it would leave pointing at nothing. Shared by the whole
// proposal's accept and the accept of some of its files.
import { invoke, invokeIfPresent } from '../bridge';
import { confirmDialog } from '../store';
import type { Proposal, FileChange, FileGraphContext, LinkReplacement } from '../types';

/** Whether a path is a note whose text the changes replace or remove (a
 *  note moved keeps its text: its tab follows it). */
export function replacedBy(changes: FileChange[]): (path: string) => boolean {
  const paths = new Set(changes.map((c) => (c.operation === 'move' ? c.new_path ?? '' : c.file_path)));
  return (path) => paths.has(path);
}

/** The links an accept leaves pointing at nothing, counted with the notes
 *  they point at: every link to a note it deletes, and of a moved note only
 *  those the link index would not resolve to it after the move (a link by
 *  name follows the note; the accept rewrites no link). */
export async function linksToRemoved(p: Proposal): Promise<{ links: number; notes: string[] }> {
  let links = 0;
  const notes: string[] = [];
  for (const c of p.changes) {
    if (c.operation !== 'delete' && c.operation !== 'move') continue;
    let broken: number | undefined;
    if (c.operation === 'move' && c.new_path) {
      const updates = await invokeIfPresent<LinkReplacement[]>('scan_rename_link_updates', { oldPath: c.file_path, newPath: c.new_path }).catch(() => undefined);
      if (updates) broken = updates.filter((u) => u.file_path !== c.file_path && u.old_link_text !== u.new_link_text).length;
    }
    if (broken === undefined) {
      const ctx = await invokeIfPresent<FileGraphContext>('get_file_graph_context', { filePath: c.file_path }).catch(() => undefined);
      broken = (ctx?.backlinks ?? []).filter((b) => b.source !== c.file_path).length;
    }
    if (broken) { links += broken; notes.push(c.file_path); }
  }
  return { links, notes };
}

/** The notes a proposal's moves put their file over, with the text each holds now. */
export async function replacedByMoves(p: Proposal): Promise<{ path: string; text: string }[]> {
  const out: { path: string; text: string }[] = [];
  for (const c of p.changes) {
    if (c.operation !== 'move' || !c.new_path) continue;
    const text = await invoke<string>('read_file', { path: c.new_path }).catch(() => null);
    if (text !== null) out.push({ path: c.new_path, text });
  }
  return out;
}

/** Asks before an accept that leaves links pointing at nothing, or that
 *  moves a note over another one; true to go on. */
export async function confirmLinkLoss(p: Proposal): Promise<boolean> {
  const [{ links, notes }, replaced] = await Promise.all([linksToRemoved(p), replacedByMoves(p)]);
  if (!links && !replaced.length) return true;
  const what = notes.length === 1 ? notes[0] : `${notes.length} notes`;
  const lost = links ? `This proposal deletes or moves ${what}, which other notes link to: ${links} link${links === 1 ? '' : 's'} will no longer lead anywhere. ` : '';
  const over = replaced.length ? `It replaces ${replaced.map((r) => r.path).join(', ')} (the text it replaces is kept in the history). ` : '';
  const details = [...notes, ...replaced.map((r) => `${r.path}, replaced; its text now:\n${r.text.slice(0, 2000)}`)].join('\n');
  return confirmDialog(links ? 'Links will break' : 'A note will be replaced', `${lost}${over}Accept it anyway?`, 'Accept', true, details);
}

// The files a checkpoint does not hold: what Compare lists as added or
// moved, what a restore leaves where it is, and the separate step, after a
// restore, that moves them to the Trash so the project is as it was.
import { invoke, invokeIfPresent, errorText } from '../bridge';
import { confirmDialog, notify, historyRevision, graphRevision, doc } from '../store';
import { refreshTree } from '../files/tree';
import { hasUnsavedText, saveDocument } from '../docs/closing';
import type { CheckpointAddition } from '../types';

/** The files added since the checkpoint; none when the back end cannot tell. */
export async function additionsSince(checkpointId: string): Promise<CheckpointAddition[]> {
  return (await invokeIfPresent<CheckpointAddition[]>('get_checkpoint_additions', { checkpointId })) ?? [];
}

export function filesText(n: number): string {
  return `${n} file${n === 1 ? '' : 's'}`;
}

/** Asks whether to move the files added since the checkpoint to the Trash,
 *  and does so; nothing when there are none. */
export async function offerTrashOfAdditions(checkpointId: string, when: string, known?: CheckpointAddition[]) {
  const added = known ?? await additionsSince(checkpointId).catch(() => []);
  if (!added.length) return;
  const list = added.map((a) => a.moved_from ? `${a.file_path} (moved from ${a.moved_from})` : a.file_path).join('\n');
  const ok = await confirmDialog('Files added since the checkpoint',
    `${filesText(added.length)} added since the checkpoint of ${when} stayed where they are. Move them to the Trash, so the project is as it was then?`,
    'Move to Trash', true, list);
  if (!ok) return;
  const failed: string[] = [];
  for (const a of added) {
    // Unsaved edits of the open note go with it: the Trash holds what was shown.
    if (doc.value?.path === a.file_path && hasUnsavedText() && !(await saveDocument())) { failed.push(`${a.file_path}: its unsaved edits could not be saved first`); continue; }
    try {
      await invoke('delete_item', { path: a.file_path });
      if (doc.value?.path === a.file_path) doc.value = null;
    } catch (e) { failed.push(`${a.file_path}: ${errorText(e)}`); }
  }
  await refreshTree();
  historyRevision.value++; graphRevision.value++;
  if (failed.length) notify('error', `These files could not be moved to the Trash:\n${failed.join('\n')}`);
  else notify('info', `${filesText(added.length)} moved to the Trash.`);
}

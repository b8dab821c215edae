// What a revert will do, as the back end plans it from what Velna recorded
// of the accept (preview_revert_proposal), listed for the person to confirm
// before anything changes.
import { invoke } from '../bridge';

export type RevertPreview = {
  write: string[];
  move: { from: string; to: string }[];
  delete: string[];
  left_out: { path: string; reason: string }[];
};

export function previewRevert(id: string): Promise<RevertPreview> {
  return invoke<RevertPreview>('preview_revert_proposal', { id });
}

/** Every path the revert writes, moves (both ends) or deletes. */
export function revertPaths(p: RevertPreview): string[] {
  return [...p.write, ...p.delete, ...p.move.flatMap((m) => [m.from, m.to])];
}

/** The list the dialog shows, a line per step, grouped by what it does. */
export function revertLines(p: RevertPreview): string {
  const lines: string[] = [];
  const group = (title: string, items: string[]) => {
    if (items.length) lines.push(`${title}:`, ...items.map((i) => `  ${i}`));
  };
  group('Written back', p.write);
  group('Moved back', p.move.map((m) => `${m.from} → ${m.to}`));
  group('Deleted (to the Trash)', p.delete);
  group('Left out (Velna kept no record to undo them)', p.left_out.map((l) => `${l.path}: ${l.reason}`));
  return lines.join('\n');
}

// What a version of a note is, in words, and its diffs in the main area:
// what the version changed (the text before it against its own) and the
// version against the text now. Shared by the history panel and the
// notices of an accept, which open the version that kept the replaced text.
import { invoke, invokeIfPresent } from '../bridge';
import { mainDiff } from '../store';
import { when } from '../dates';
import type { FileVersion } from '../types';

export const triggerNames: Record<string, string> = {
  file_created: 'Created', proposal_accepted: 'Accepted proposal', session_end: 'When you left the note',
  direct_edit: 'Saved', restore: 'Restored', external_change: 'Changed outside Velna', auto_interval: 'Autosave',
  manual: 'Manual', pre_accept: 'Before accepting',
};

/** What a version is, in words: Velna's own edits (links updated after a
 *  rename) by their author, the others by what recorded them. */
export function versionLabel(v: FileVersion): string {
  if ((v.source as { type?: string } | undefined)?.type === 'system') return 'Updated by Velna';
  return triggerNames[v.trigger] ?? v.trigger;
}

/** The text before a version: the text its change replaced when the
 *  version kept it (an accepted proposal's), else the version before it in
 *  the list (newest first), else nothing (the note's first version). */
export async function textBefore(path: string, v: FileVersion, older?: FileVersion): Promise<string> {
  if (v.before_content_hash) {
    const kept = await invokeIfPresent<string | null>('get_version_before_content', { filePath: path, versionId: v.version_id });
    if (kept != null) return kept;
  }
  if (older) return invoke<string>('get_version_content', { filePath: path, versionId: older.version_id });
  return '';
}

/** Shows in the main area what the version changed: the text before it against its own. */
export function showVersionChange(path: string, v: FileVersion, older?: FileVersion) {
  mainDiff.value = {
    key: `version-change:${path}:${v.version_id}`,
    title: `${path}: what “${versionLabel(v)}” of ${when(v.timestamp)} changed`,
    load: async () => [await textBefore(path, v, older), await invoke<string>('get_version_content', { filePath: path, versionId: v.version_id })],
  };
}

/** The version of `path` an accepted proposal recorded, with the one before
 *  it; none when the accept kept none (the setting that records it off). */
export async function versionOfProposal(path: string, proposalId: string): Promise<{ v: FileVersion; older?: FileVersion } | null> {
  const list = await invoke<FileVersion[]>('get_file_versions', { filePath: path, limit: 100 }).catch(() => [] as FileVersion[]);
  const at = list.findIndex((v) => v.proposal_id === proposalId && !!v.before_content_hash);
  return at < 0 ? null : { v: list[at], older: list[at + 1] };
}

// The review follows the disk: each undecided file's text is looked at again
// now and then, and a file whose text is no longer the one the review shows
// is read again (its diff and its drops list drawn anew).
import { useEffect } from 'preact/hooks';
import { invoke } from '../bridge';
import type { Seen } from './review_seen';
import type { Proposal } from '../types';

/** How long between two looks at the files of the review. */
const followMs = 2000;

/** Calls `changed(i)` for each undecided change whose file no longer holds
 *  what `seen` says the review shows; looks while `paused` is false. */
export function useFollowDisk(p: Proposal | null, seen: Map<number, Seen>, paused: boolean, changed: (i: number) => void) {
  useEffect(() => {
    if (!p || paused) return;
    let live = true;
    let timer = 0;
    const look = async () => {
      if (document.visibilityState !== 'hidden') {
        for (const [i, c] of p.changes.entries()) {
          const shown = seen.get(i);
          if (!live) return;
          if (c.resolution || !shown) continue;
          // A file that cannot be read as text counts as nothing there, as in the review.
          const now = await invoke<string>('get_file_text_hash', { path: c.file_path }).catch(() => '');
          if (live && seen.get(i) === shown && now !== shown.hash) changed(i);
        }
      }
      if (live) timer = window.setTimeout(look, followMs);
    };
    timer = window.setTimeout(look, followMs);
    return () => { live = false; window.clearTimeout(timer); };
  }, [p, paused]);
}

// The window starts its page again when the page's web process ended by
// itself (a crash, its memory limit, a kill), and tells the new page how in
// `window.__velnaPageEnded`. The back end never stopped: the project it has
// open comes back with its tabs, sides and each note's unsaved text (kept
// as drafts while typing), as after a start of the whole application,
// whatever the setting of reopening the last project, and the person is
// told once what happened.
import { invoke } from './bridge';
import { notify, rootPath } from './store';
import { openProject } from './projects/project_actions';

type PageEnd = { reason: 'crashed' | 'memory' | 'ended'; times: number };

function pageEnd(): PageEnd | null {
  const end = (window as any).__velnaPageEnded;
  return end && typeof end.reason === 'string' ? end : null;
}

const what: Record<PageEnd['reason'], string> = {
  crashed: 'The window’s page stopped unexpectedly',
  memory: 'The window’s page used more memory than it may and was stopped',
  ended: 'The window’s page was ended',
};

/** After an end of the page alone: the project open in the back end opens
 *  again (its tabs and drafts come with it) and a notice says what happened. */
export async function reopenAfterPageEnd() {
  const end = pageEnd();
  if (!end) return;
  if (!rootPath.value) {
    const root = await invoke<string | null>('get_root_path').catch(() => null);
    if (root) await openProject(root, true);
  }
  const often = end.times > 1 ? ` (${end.times} times within a minute)` : '';
  notify('warning', `${what[end.reason] ?? what.crashed}${often}. Velna started it again; `
    + 'your notes, tabs and unsaved text are as they were.', 0, 'page-ended');
}

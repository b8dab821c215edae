// Where the person has been: the Back and Forward stacks of places (a file
// and a line) and the files opened most recently, newest first.
import { signal } from '@preact/signals';

export type Place = { path: string; line: number };

const back: Place[] = [];
const forward: Place[] = [];
const limit = 100;
export const canGoBack = signal(false);
export const canGoForward = signal(false);
/** Files opened in this session, newest first. */
export const recentFiles = signal<string[]>([]);

function publish() {
  canGoBack.value = back.length > 0;
  canGoForward.value = forward.length > 0;
}

/** The place being left for a new one; Forward then has nothing to undo. */
export function rememberPlace(p: Place) {
  const top = back[back.length - 1];
  if (!top || top.path !== p.path || top.line !== p.line) back.push(p);
  if (back.length > limit) back.shift();
  forward.length = 0;
  publish();
}

/** The place to go back to, with `here` kept for Forward. */
export function takeBack(here: Place | null): Place | null {
  const to = back.pop() ?? null;
  if (to && here) forward.push(here);
  publish();
  return to;
}

export function takeForward(here: Place | null): Place | null {
  const to = forward.pop() ?? null;
  if (to && here) back.push(here);
  publish();
  return to;
}

export function noteOpened(path: string) {
  recentFiles.value = [path, ...recentFiles.value.filter((p) => p !== path)].slice(0, 50);
}

/** A rename or move carries the places along; a delete drops them. */
export function renamePlaces(oldPath: string, newPath: string | null) {
  const moved = (p: string) => (p === oldPath || p.startsWith(oldPath + '/') ? (newPath === null ? null : newPath + p.slice(oldPath.length)) : p);
  for (const stack of [back, forward]) {
    const kept = stack.flatMap((pl) => { const p = moved(pl.path); return p === null ? [] : [{ ...pl, path: p }]; });
    stack.splice(0, stack.length, ...kept);
  }
  recentFiles.value = recentFiles.value.flatMap((p) => { const m = moved(p); return m === null ? [] : [m]; });
  publish();
}

/** A new project starts with no history. */
export function clearPlaces() {
  back.length = 0;
  forward.length = 0;
  recentFiles.value = [];
  publish();
}

// What a project path says by itself: its folder, where a relative link
// from a note leads. Nothing here reads the page's state.

export function parentOf(path: string) {
  const i = path.lastIndexOf('/');
  return i < 0 ? '' : path.slice(0, i);
}

/** `target` (a link's path, `..` and `.` allowed) from the folder `base`. */
export function resolveRelative(base: string, target: string) {
  const parts = (base ? base.split('/') : []);
  for (const seg of target.split('/')) {
    if (seg === '..') parts.pop();
    else if (seg && seg !== '.') parts.push(seg);
  }
  return parts.join('/');
}

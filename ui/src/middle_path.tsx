// A project path that, when the room is short, is cut in the middle (its
// folders shortened) so that the file's name stays whole; the whole path is
// in the tooltip.
export function MiddlePath({ path }: { path: string }) {
  const slash = path.lastIndexOf('/');
  const folders = slash < 0 ? '' : path.slice(0, slash + 1);
  const name = path.slice(slash + 1);
  return (
    <code class="mid-path" title={path}>
      {folders && <span class="mid-path-head">{folders}</span>}
      <span class="mid-path-tail">{name}</span>
    </code>
  );
}

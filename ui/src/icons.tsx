// Small line icons for compact buttons; every button that shows one carries
// a title and an accessible name of its own.
const paths: Record<string, string> = {
  'file-plus': 'M4 1.5h5l3 3V14.5H4z M9 1.5v3h3 M8 7.5v5 M5.5 10h5',
  'folder-plus': 'M1.5 3.5h4l1.5 1.5h7.5v8.5h-13z M8 7v5 M5.5 9.5h5',
  rename: 'M2 14l1-3.5 7.5-7.5 2.5 2.5-7.5 7.5z M9 4.5l2.5 2.5',
  trash: 'M2.5 4h11 M6 4V2.5h4V4 M4 4l.8 10h6.4L12 4 M6.5 6.5v5 M9.5 6.5v5',
  external: 'M9 2h5v5 M14 2L7.5 8.5 M12 9.5V14H2V4h4.5',
  reveal: 'M1.5 3.5h4l1.5 1.5h7.5v8.5h-13z M6 9.5h5 M9 7.5l2 2-2 2',
  refresh: 'M13 8a5 5 0 1 1-1.5-3.5 M13 2v3h-3',
  more: 'M3.5 8h.01 M8 8h.01 M12.5 8h.01',
  collapse: 'M4 6l4 4 4-4',
  expand: 'M6 4l4 4-4 4',
  back: 'M13 8H3 M7 4L3 8l4 4',
  forward: 'M3 8h10 M9 4l4 4-4 4',
};

export function Icon({ name }: { name: keyof typeof paths | string }) {
  return (
    <svg class="icon" viewBox="0 0 16 16" width="16" height="16" aria-hidden="true" focusable="false">
      <path d={paths[name] ?? ''} fill="none" stroke="currentColor" stroke-width={name === 'more' ? 2.6 : 1.3}
        stroke-linecap="round" stroke-linejoin="round" />
    </svg>
  );
}

// Long lists in a panel keep only the rows in view in the page: the list
// takes the height of all its rows, and the rows of the panel's scroll (and
// a screen around it) are placed in it by their index.
import { useEffect, useState } from 'preact/hooks';

/** Rows kept beyond each edge of the view. */
const margin = 30;

/** The first and past-the-last row index in view of the panel holding
 *  `list`, for rows `rowHeight` pixels high; lists of `windowFrom` rows or
 *  fewer are left whole. */
export function useRowsInView(list: HTMLElement | null, count: number, rowHeight: number, windowFrom = 0): [number, number] {
  const [range, setRange] = useState<[number, number]>([0, 2 * margin]);
  useEffect(() => {
    const scroller = list?.closest('.panel-body') as HTMLElement | null;
    if (!list || !scroller || count <= windowFrom) return;
    let frame = 0;
    const update = () => {
      frame = 0;
      // How far the list's top has gone above the panel's top.
      const top = scroller.getBoundingClientRect().top - list.getBoundingClientRect().top;
      const first = Math.max(0, Math.floor(top / rowHeight) - margin);
      const last = Math.min(count, Math.max(first, Math.ceil((top + scroller.clientHeight) / rowHeight) + margin));
      setRange((r) => (r[0] === first && r[1] === last ? r : [first, last]));
    };
    const onScroll = () => { if (!frame) frame = requestAnimationFrame(update); };
    update();
    scroller.addEventListener('scroll', onScroll, { passive: true });
    const resize = new ResizeObserver(onScroll);
    resize.observe(scroller);
    return () => { scroller.removeEventListener('scroll', onScroll); resize.disconnect(); cancelAnimationFrame(frame); };
  }, [list, count, rowHeight, windowFrom]);
  return range;
}

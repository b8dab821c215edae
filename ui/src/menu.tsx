// Short menus of actions, as desktop editors put them: a button that opens
// one (Enter or a click), or one opened at a point (a right-click). Arrow
// keys move between items, Escape or a click elsewhere closes it and gives
// the focus back.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Icon } from './icons';

export type MenuItem = { label: string; run: () => void; danger?: boolean; hint?: string };

/** The list of a menu: it takes the focus as it opens and closes on Escape,
 *  Tab, a pick or a click elsewhere (`onClose(refocus)`). */
export function Menu({ label, items, onClose, at, host }: {
  label: string; items: MenuItem[]; onClose: (refocus: boolean) => void;
  at?: { x: number; y: number }; host?: { current: HTMLElement | null };
}) {
  const box = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState(at);
  useLayoutEffect(() => {
    box.current?.querySelector<HTMLElement>('[role=menuitem]')?.focus();
    // A menu opened at a point stays inside the window.
    if (at && box.current) {
      const r = box.current.getBoundingClientRect();
      setPlace({ x: Math.max(4, Math.min(at.x, window.innerWidth - r.width - 4)), y: Math.max(4, Math.min(at.y, window.innerHeight - r.height - 4)) });
    }
  }, []);
  useEffect(() => {
    const outside = (e: MouseEvent) => {
      const inside = (host?.current ?? box.current)?.contains(e.target as Node);
      if (!inside) onClose(false);
    };
    document.addEventListener('mousedown', outside);
    return () => document.removeEventListener('mousedown', outside);
  }, [onClose]);
  function onKey(e: KeyboardEvent) {
    const entries = Array.from(box.current!.querySelectorAll<HTMLElement>('[role=menuitem]'));
    const i = entries.indexOf(document.activeElement as HTMLElement);
    if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); onClose(true); }
    else if (e.key === 'ArrowDown') { e.preventDefault(); entries[(i + 1) % entries.length]?.focus(); }
    else if (e.key === 'ArrowUp') { e.preventDefault(); entries[(i - 1 + entries.length) % entries.length]?.focus(); }
    else if (e.key === 'Home') { e.preventDefault(); entries[0]?.focus(); }
    else if (e.key === 'End') { e.preventDefault(); entries[entries.length - 1]?.focus(); }
    else if (e.key === 'Tab') onClose(false);
  }
  const style = place ? { position: 'fixed', left: `${place.x}px`, top: `${place.y}px`, right: 'auto' } : undefined;
  return (
    <div class={`menu${at ? ' at-point' : ''}`} role="menu" aria-label={label} ref={box} style={style} onKeyDown={onKey}
      onContextMenu={(e) => e.preventDefault()}>
      {items.map((it) => (
        <button role="menuitem" class={`ghost${it.danger ? ' danger-text' : ''}`}
          onClick={() => { onClose(true); it.run(); }}>
          <span>{it.label}</span>{it.hint && <span class="menu-hint">{it.hint}</span>}
        </button>
      ))}
    </div>
  );
}

/** A button that opens a menu: an icon button by default, or a text button
 *  (`text`) as in the window's menu row. */
export function MenuButton({ label, items, text }: { label: string; items: MenuItem[]; text?: string }) {
  const [open, setOpen] = useState(false);
  const host = useRef<HTMLSpanElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const close = (refocus: boolean) => { setOpen(false); if (refocus) button.current?.focus(); };
  return (
    <span class="menu-anchor" ref={host}>
      <button ref={button} class={text ? 'ghost' : 'ghost icon-button'} aria-label={text ? undefined : label} title={label}
        aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>{text ?? <Icon name="more" />}</button>
      {open && <Menu label={label} items={items} onClose={close} host={host} />}
    </span>
  );
}

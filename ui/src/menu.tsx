// A button that opens a short menu of actions, as desktop editors put the
// rarer actions of a row: Enter or a click opens it, arrow keys move between
// items, Escape or a click elsewhere closes it and gives focus back.
import { useEffect, useRef, useState } from 'preact/hooks';
import { Icon } from './icons';

export type MenuItem = { label: string; run: () => void; danger?: boolean };

export function MenuButton({ label, items }: { label: string; items: MenuItem[] }) {
  const [open, setOpen] = useState(false);
  const host = useRef<HTMLSpanElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const close = (refocus: boolean) => { setOpen(false); if (refocus) button.current?.focus(); };
  useEffect(() => {
    if (!open) return;
    host.current?.querySelector<HTMLElement>('[role=menuitem]')?.focus();
    const outside = (e: MouseEvent) => { if (!host.current?.contains(e.target as Node)) close(false); };
    document.addEventListener('mousedown', outside);
    return () => document.removeEventListener('mousedown', outside);
  }, [open]);
  function onKey(e: KeyboardEvent) {
    if (!open) return;
    const entries = Array.from(host.current!.querySelectorAll<HTMLElement>('[role=menuitem]'));
    const i = entries.indexOf(document.activeElement as HTMLElement);
    if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); close(true); }
    else if (e.key === 'ArrowDown') { e.preventDefault(); entries[(i + 1) % entries.length]?.focus(); }
    else if (e.key === 'ArrowUp') { e.preventDefault(); entries[(i - 1 + entries.length) % entries.length]?.focus(); }
    else if (e.key === 'Tab') close(false);
  }
  return (
    <span class="menu-anchor" ref={host} onKeyDown={onKey}>
      <button ref={button} class="ghost icon-button" aria-label={label} title={label} aria-haspopup="menu" aria-expanded={open}
        onClick={() => setOpen(!open)}><Icon name="more" /></button>
      {open && (
        <div class="menu" role="menu" aria-label={label}>
          {items.map((it) => (
            <button role="menuitem" class={`ghost${it.danger ? ' danger-text' : ''}`}
              onClick={() => { close(true); it.run(); }}>{it.label}</button>
          ))}
        </div>
      )}
    </span>
  );
}

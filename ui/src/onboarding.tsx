// The short walkthrough of the workspace for a new person: a few steps, each
// pointing at a panel, with Next and Skip. The step reached is saved, so a
// later start resumes there; once finished or skipped it never comes back by
// itself. Afterwards a dismissible banner offers it again.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { prefs, appVersion } from './store';
import { savePrefs } from './preferences';

type Step = { target: string; title: string; text: string };

export const tourSteps: Step[] = [
  { target: '[data-panel="files"]', title: 'Files', text: 'Your project folder. Create, rename, drag to move, or drop files from outside to import them.' },
  { target: '.document', title: 'The document', text: 'Markdown is edited on the left and shown rendered on the right. Ctrl+S saves.' },
  { target: '[data-panel="proposals"]', title: 'Proposals', text: 'Edits the assistant proposes wait here as diffs. Accept or reject each one.' },
  { target: '.panel-menu-anchor', title: 'Panels', text: 'Show or hide the outline, history, links and search panels. Drag the edges to resize.' },
  { target: '.status-line', title: 'Status and settings', text: 'Progress, the assistant connection, Settings and About live at the bottom.' },
];

function finish(completed: boolean) {
  const p = prefs.value!;
  savePrefs({
    onboarding_walkthrough_completed: true, onboarding_tour_completed: true,
    onboarding_tour_version: appVersion.value || null,
    onboarding_walkthrough_step: completed ? tourSteps.length - 1 : p.onboarding_walkthrough_step ?? 0,
  });
}

/** Where the bubble goes: beside the target when there is room, else below it. */
function place(rect: DOMRect | null, w: number, h: number): { left: number; top: number } {
  const vw = window.innerWidth, vh = window.innerHeight, gap = 12;
  if (!rect) return { left: (vw - w) / 2, top: 80 };
  let left = rect.right + gap <= vw - w ? rect.right + gap : rect.left - gap - w >= 0 ? rect.left - gap - w : rect.left + (rect.width - w) / 2;
  let top = left === rect.left + (rect.width - w) / 2 ? rect.top - h - gap : rect.top + 8;
  left = Math.max(8, Math.min(vw - w - 8, left));
  top = Math.max(8, Math.min(vh - h - 8, top));
  return { left, top };
}

export function Walkthrough() {
  const p = prefs.value;
  const [later, setLater] = useState(false);
  const [, setTick] = useState(0);
  const bubble = useRef<HTMLDivElement>(null);
  const active = !!p && !p.onboarding_walkthrough_completed && !p.onboarding_tour_completed && !later;
  const step = Math.min(Math.max(0, p?.onboarding_walkthrough_step ?? 0), tourSteps.length - 1);
  const target = active ? document.querySelector<HTMLElement>(tourSteps[step].target) : null;

  useEffect(() => {
    if (!active) return;
    const again = () => setTick((t) => t + 1);
    window.addEventListener('resize', again);
    const timer = setInterval(again, 500); // panels come and go
    return () => { window.removeEventListener('resize', again); clearInterval(timer); };
  }, [active]);
  useLayoutEffect(() => {
    target?.classList.add('tour-target');
    return () => target?.classList.remove('tour-target');
  }, [target]);
  // The bubble is placed by its size, known only once it is drawn: when the
  // size it was placed by is not its own, it is placed again before the
  // window shows it, so that it never jumps under a pointer on its way to a
  // button.
  // A bubble whose size changes with its place settles within a few rounds;
  // past those it waits for the next tick.
  const placedBy = useRef({ width: 0, height: 0 });
  const rounds = useRef(0);
  useLayoutEffect(() => {
    const drawn = bubble.current?.getBoundingClientRect();
    if (!drawn) return;
    const moved = Math.abs(drawn.width - placedBy.current.width) > 0.5 || Math.abs(drawn.height - placedBy.current.height) > 0.5;
    rounds.current = moved ? rounds.current + 1 : 0;
    if (moved && rounds.current <= 3) setTick((t) => t + 1);
  });
  if (!active) return null;

  const last = step === tourSteps.length - 1;
  const box = bubble.current?.getBoundingClientRect();
  placedBy.current = { width: box?.width ?? 300, height: box?.height ?? 140 };
  const at = place(target?.getBoundingClientRect() ?? null, placedBy.current.width, placedBy.current.height);
  return (
    <div class="tour" ref={bubble} role="dialog" aria-label="Getting started" style={{ left: `${at.left}px`, top: `${at.top}px` }}
      onKeyDown={(e) => { if (e.key === 'Escape') { e.preventDefault(); setLater(true); } }}>
      <p class="tour-step muted small">Getting started {step + 1}/{tourSteps.length}</p>
      <h3>{tourSteps[step].title}</h3>
      <p>{tourSteps[step].text}</p>
      <div class="tour-buttons">
        <button class="ghost small" onClick={() => finish(false)}>Skip</button>
        <button class="primary small" onClick={() => (last ? finish(true) : savePrefs({ onboarding_walkthrough_step: step + 1 }))}>{last ? 'Done' : 'Next'}</button>
      </div>
    </div>
  );
}

/** After the walkthrough: an offer to take it again, until dismissed. */
export function OnboardingBanner() {
  const p = prefs.value;
  if (!p || p.onboarding_banner_dismissed || !(p.onboarding_walkthrough_completed || p.onboarding_tour_completed)) return null;
  return (
    <div class="banner" role="region" aria-label="Getting started">
      <span>New to Velna? The short tour shows what each panel does.</span>
      <button class="small" onClick={() => savePrefs({ onboarding_walkthrough_completed: false, onboarding_tour_completed: false, onboarding_walkthrough_step: 0 })}>Take the tour</button>
      <button class="ghost small" aria-label="Dismiss the getting-started banner" title="Dismiss" onClick={() => savePrefs({ onboarding_banner_dismissed: true })}>×</button>
    </div>
  );
}

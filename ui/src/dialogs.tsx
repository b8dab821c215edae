// The one modal dialog of the page: confirm, prompt, choice, text and diff.
// Enter confirms, Escape cancels, focus stays inside. The focus moves into
// the dialog as it is put on the page, before anything else can run, so keys
// typed while it opens land in it and nowhere else.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { dialog } from './store';
import { DiffView } from './diffview';

export function DialogHost() {
  const d = dialog.value;
  const box = useRef<HTMLDivElement>(null);
  // The prompt's text belongs to the dialog it was typed into.
  const [typed, setTyped] = useState<{ for: unknown; value: string }>({ for: null, value: '' });
  const value = d?.kind === 'prompt' ? (typed.for === d ? typed.value : d.value) : '';
  const setValue = (v: string) => { setTyped({ for: d, value: v }); setProblem({ for: null, text: '' }); };
  // What the prompt's check found wrong with the text, shown until it changes.
  const [problem, setProblem] = useState<{ for: unknown; text: string }>({ for: null, text: '' });
  // Focus goes back where it was when the dialog closes.
  const returnTo = useRef<HTMLElement | null>(null);
  useLayoutEffect(() => {
    if (!d) {
      if (returnTo.current?.isConnected) returnTo.current.focus();
      returnTo.current = null;
      return;
    }
    if (!returnTo.current) returnTo.current = document.activeElement as HTMLElement | null;
    const first = d.kind === 'confirm' && d.cancelFirst ? box.current?.querySelector<HTMLElement>('.modal-buttons button:last-child')
      : box.current?.querySelector<HTMLElement>('input, .primary, button');
    first?.focus();
    if (first instanceof HTMLInputElement) {
      if (d.kind === 'prompt' && d.select) first.setSelectionRange(...d.select); else first.select();
    }
  }, [d]);
  if (!d) return null;

  const close = (answer: unknown) => {
    dialog.value = null;
    switch (d.kind) {
      case 'confirm': d.resolve(answer === true); break;
      case 'prompt': d.resolve(answer as string | null); break;
      case 'choice': d.resolve(answer as number); break;
      default: d.resolve();
    }
  };
  const cancel = () => close(d.kind === 'prompt' ? null : d.kind === 'choice' ? -1 : false);
  function onKey(e: KeyboardEvent) {
    if (e.key === 'Escape') { e.preventDefault(); cancel(); }
    else if (e.key === 'Tab') {
      const items = Array.from(box.current!.querySelectorAll<HTMLElement>('input, button, textarea, select, [tabindex="0"]'));
      const i = items.indexOf(document.activeElement as HTMLElement);
      if (e.shiftKey && i <= 0) { e.preventDefault(); items[items.length - 1]?.focus(); }
      else if (!e.shiftKey && i === items.length - 1) { e.preventDefault(); items[0]?.focus(); }
    }
  }
  let body, buttons;
  switch (d.kind) {
    case 'confirm':
      body = <><p>{d.text}</p>{d.extra && <pre class="dialog-extra">{d.extra}</pre>}</>;
      buttons = <><button class={d.danger ? 'danger primary' : 'primary'} onClick={() => close(true)}>{d.ok}</button><button onClick={cancel}>Cancel</button></>;
      break;
    case 'prompt':
      body = <form id="dialog-form" onSubmit={async (e) => {
        e.preventDefault();
        const found = d.check ? await d.check(value) : null;
        if (dialog.value !== d) return;
        if (found) { setProblem({ for: d, text: found }); box.current?.querySelector('input')?.focus(); } else close(value);
      }}>
        <label>{d.label}<input type="text" value={value} onInput={(e) => setValue((e.target as HTMLInputElement).value)} spellcheck={false}
          aria-invalid={problem.for === d} aria-describedby={d.hint ? 'dialog-hint' : undefined} /></label>
        {d.hint && <p class="muted dialog-hint" id="dialog-hint">{d.hint}</p>}
        {problem.for === d && <p class="error-inline" role="alert">{problem.text}</p>}
      </form>;
      buttons = <><button class="primary" type="submit" form="dialog-form">{d.ok}</button><button onClick={cancel}>Cancel</button></>;
      break;
    case 'choice':
      body = <p>{d.text}</p>;
      buttons = d.choices.map((c, i) => <button class={i === 0 ? 'primary' : ''} onClick={() => close(i)}>{c}</button>);
      break;
    case 'text':
      body = d.html !== undefined ? <div class="markdown-body dialog-text" dangerouslySetInnerHTML={{ __html: d.html }} />
        : <pre class="dialog-text">{d.body}</pre>;
      buttons = <button class="primary" onClick={() => close(undefined)}>{d.ok ?? 'Close'}</button>;
      break;
    case 'diff':
      body = <DiffView before={d.before} after={d.after} />;
      buttons = <button class="primary" onClick={() => close(undefined)}>Close</button>;
      break;
  }
  return (
    <div class="modal-backdrop" onKeyDown={onKey}>
      <div class={`modal ${d.kind === 'diff' || d.kind === 'text' ? 'wide' : ''}`} role="dialog" aria-modal="true" aria-labelledby="dialog-title" ref={box}>
        <h2 id="dialog-title">{d.title}</h2>
        <div class="modal-body">{body}</div>
        <div class="modal-buttons">{buttons}</div>
      </div>
    </div>
  );
}

// The editor's caret stops blinking once the person has left the keyboard
// and mouse alone for a while, as GTK's own text fields do, and blinks again
// at the next key, click or focus. Each blink makes the window draw a frame;
// without a graphics card that frame is drawn by the processor, twice a
// second for as long as the window stands open, which slows every other
// program on a busy machine. The caret stays shown, only still.
const blinkFor = 10_000;
const resting = 'caret-resting';

let timer = 0;

function rest() {
  timer = 0;
  document.documentElement.classList.add(resting);
}

function wake() {
  document.documentElement.classList.remove(resting);
  window.clearTimeout(timer);
  timer = window.setTimeout(rest, blinkFor);
}

/** Starts watching the person's input (once, at the page's start). */
export function restCaretWhenIdle() {
  for (const type of ['keydown', 'pointerdown', 'focusin']) window.addEventListener(type, wake, { capture: true, passive: true });
  window.addEventListener('focus', wake);
  wake();
}

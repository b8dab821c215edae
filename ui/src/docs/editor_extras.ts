// What the editor adds to CodeMirror's own keys and looks: Ctrl+B, Ctrl+I
// and Ctrl+K in Markdown, task boxes that a click ticks off, and lines that
// take their writing direction from their own text (right-to-left lines of
// Arabic, Hebrew or Persian among left-to-right ones).
import { Prec, RangeSetBuilder, type Extension } from '@codemirror/state';
import { EditorView, Decoration, ViewPlugin, keymap, type DecorationSet, type ViewUpdate } from '@codemirror/view';
import { syntaxTree } from '@codemirror/language';
import { isolateHistory } from '@codemirror/commands';
import type { EditorState } from '@codemirror/state';
import { bold, italic, markdownLink } from './format';
import { taskBox } from './tasks';
import { rightToLeft, textDirection } from './direction';
const ownDirection = Decoration.line({ attributes: { dir: 'auto' } });
// A task line's direction is its text's after the box: the "x" of "[x]"
// is a letter, and would make every ticked line left to right.
const lineDirection = { rtl: Decoration.line({ attributes: { dir: 'rtl' } }), ltr: Decoration.line({ attributes: { dir: 'ltr' } }) };
const boxMark = Decoration.mark({ class: 'cm-task-box' });

/** Whether a place lies in code, where "- [ ]" is only text. A note too
 *  long to be coloured has no syntax tree, and its lines are taken as they are. */
function inCode(state: EditorState, pos: number): boolean {
  for (let n: { name: string; parent: any } | null = syntaxTree(state).resolveInner(pos, 1); n; n = n.parent) {
    if (n.name === 'FencedCode' || n.name === 'CodeBlock' || n.name === 'HTMLBlock' || n.name === 'CommentBlock') return true;
  }
  return false;
}

/** The task box of a line of the editor, none in code. */
function boxOfLine(state: EditorState, line: { from: number; text: string }) {
  const box = taskBox(line.text);
  return box && !inCode(state, line.from + box.at) ? box : null;
}

/** Marks for the lines on screen only, so a long note costs what a short one does. */
function lineMarks(view: EditorView, markdown: boolean): DecorationSet {
  const marks = new RangeSetBuilder<Decoration>();
  let next = 0;
  for (const { from, to } of view.visibleRanges) {
    for (let pos = Math.max(from, next); pos <= to;) {
      const line = view.state.doc.lineAt(pos);
      const box = markdown ? boxOfLine(view.state, line) : null;
      if (rightToLeft.test(line.text)) {
        const after = box ? textDirection(line.text.slice(box.at + 3)) : null;
        marks.add(line.from, line.from, after ? lineDirection[after] : ownDirection);
      }
      if (box) marks.add(line.from + box.at, line.from + box.at + 3, boxMark);
      pos = next = line.to + 1;
    }
  }
  return marks.finish();
}

function lineMarksPlugin(markdown: boolean) {
  return ViewPlugin.fromClass(class {
    decorations: DecorationSet;
    constructor(view: EditorView) { this.decorations = lineMarks(view, markdown); }
    update(u: ViewUpdate) { if (u.docChanged || u.viewportChanged) this.decorations = lineMarks(u.view, markdown); }
  }, { decorations: (p) => p.decorations });
}

/** Ticks the task of a line off, or back on (1-based line). With
 *  `wasChecked` given, only a box in that state is changed. False when the
 *  line holds no task box. */
export function toggleTask(view: EditorView, lineNumber: number, wasChecked?: boolean): boolean {
  if (lineNumber < 1 || lineNumber > view.state.doc.lines) return false;
  const line = view.state.doc.line(lineNumber);
  const box = taskBox(line.text, false);
  if (!box || (wasChecked !== undefined && box.checked !== wasChecked)) return false;
  const at = line.from + box.at + 1;
  view.dispatch({
    changes: { from: at, to: at + 1, insert: box.checked ? ' ' : 'x' },
    annotations: isolateHistory.of('full'),
    userEvent: 'input.toggle',
  });
  return true;
}

/** A plain click on the "[ ]" of a task item ticks it off. */
function clickOnBox(e: MouseEvent, view: EditorView): boolean {
  if (e.button !== 0 || e.shiftKey || e.ctrlKey || e.altKey || e.metaKey) return false;
  const pos = view.posAtCoords({ x: e.clientX, y: e.clientY });
  if (pos === null) return false;
  const line = view.state.doc.lineAt(pos);
  const box = boxOfLine(view.state, line);
  if (!box) return false;
  const a = view.coordsAtPos(line.from + box.at, 1), b = view.coordsAtPos(line.from + box.at + 3, -1);
  if (!a || !b) return false;
  const inside = e.clientX >= Math.min(a.left, b.left) - 1 && e.clientX <= Math.max(a.right, b.right) + 1
    && e.clientY >= a.top && e.clientY <= a.bottom;
  if (!inside || !toggleTask(view, line.number)) return false;
  e.preventDefault();
  return true;
}

export function editorExtras(markdown: boolean): Extension {
  return [
    EditorView.perLineTextDirection.of(true),
    lineMarksPlugin(markdown),
    markdown ? [
      Prec.high(keymap.of([
        { key: 'Mod-b', preventDefault: true, run: bold },
        { key: 'Mod-i', preventDefault: true, run: italic },
        { key: 'Mod-k', preventDefault: true, run: markdownLink },
      ])),
      EditorView.domEventHandlers({ mousedown: clickOnBox }),
    ] : [],
  ];
}

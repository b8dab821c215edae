// The keyboard shortcuts of the window in one table: the overview in the
// Help menu shows it, and each key is handled where it acts (the editor's
// keys, the workspace's keys, the file list).
export type Shortcut = { keys: string[]; action: string };

export const shortcutGroups: { title: string; items: Shortcut[] }[] = [
  {
    title: 'Notes',
    items: [
      { keys: ['Ctrl+N'], action: 'New note, in the folder selected in the file list' },
      { keys: ['Ctrl+O', 'Ctrl+P'], action: 'Open a note by name' },
      { keys: ['Ctrl+S'], action: 'Save the note' },
      { keys: ['Ctrl+W'], action: 'Close the note (its tab)' },
      { keys: ['Alt+Left'], action: 'Back to where you were' },
      { keys: ['Alt+Right'], action: 'Forward again' },
    ],
  },
  {
    title: 'Tabs and graph',
    items: [
      { keys: ['Ctrl+Tab', 'Ctrl+PageDown'], action: 'Next tab' },
      { keys: ['Ctrl+Shift+Tab', 'Ctrl+PageUp'], action: 'Previous tab' },
      { keys: ['Ctrl+\\'], action: 'Split the main area left and right, or close the split' },
      { keys: ['Ctrl+Shift+\\'], action: 'Move the tab to the other side (split first when there is one side); or drag it onto the other side\'s tabs' },
      { keys: ['Ctrl+Shift+E'], action: 'The graph of the links between notes' },
    ],
  },
  {
    title: 'Editing',
    items: [
      { keys: ['Ctrl+B'], action: 'Bold' },
      { keys: ['Ctrl+I'], action: 'Italic' },
      { keys: ['Ctrl+K'], action: 'Link: the selection becomes its text' },
      { keys: ['Ctrl+Z'], action: 'Undo' },
      { keys: ['Ctrl+Y', 'Ctrl+Shift+Z'], action: 'Redo' },
      { keys: ['Escape, then Tab'], action: 'Leave the editor, where Tab indents, for the next control (Escape, then Shift+Tab for the one before)' },
    ],
  },
  {
    title: 'Finding',
    items: [
      { keys: ['Ctrl+F'], action: 'Find in the note' },
      { keys: ['Ctrl+Shift+F'], action: 'Search the project' },
    ],
  },
  {
    title: 'Reviewing a proposal',
    items: [
      { keys: ['N', 'J'], action: 'Next changed file' },
      { keys: ['P', 'K'], action: 'Previous changed file' },
    ],
  },
  {
    title: 'File list',
    items: [
      { keys: ['F2'], action: 'Rename or move the selected item' },
      { keys: ['Delete'], action: 'Move the selected item to the Trash' },
      { keys: ['Shift+F10'], action: 'The menu of the selected item (as a right-click)' },
    ],
  },
  {
    title: 'Help',
    items: [{ keys: ['F1', 'Ctrl+/'], action: 'This overview' }],
  },
];

function keyHtml(keys: string): string {
  // A backslash would escape the tag after it: it goes as its character reference.
  const key = (k: string) => `<kbd>${k === '\\' ? '&#92;' : k}</kbd>`;
  return keys.split(', then ').map((step) => step.split('+').map(key).join('+')).join(', then ');
}

/** The overview as Markdown, one table per group. */
export function shortcutOverview(): string {
  return shortcutGroups.map((g) => `### ${g.title}\n\n| Keys | Action |\n|---|---|\n`
    + g.items.map((s) => `| ${s.keys.map(keyHtml).join(' or ')} | ${s.action} |`).join('\n')).join('\n\n');
}

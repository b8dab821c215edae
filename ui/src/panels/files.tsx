// The files panel: the project tree with create, rename and move (also by
// dragging within the tree), delete to the Trash, import by dropping files
// from outside, open externally and reveal, each also in the menu of an
// item (a right-click, or Shift+F10); a filter box narrows the tree to the
// files whose names match. The toolbar stays in place while the tree
// scrolls under it.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { effect, signal, useComputed } from '@preact/signals';
import { tree, selectedPath, doc, prefs, rootPath, promptDialog, selectByUser } from '../store';
import { openDocument } from '../docs/opening';
import { openCreatedFile, createFolder, renameItem, deleteItem, importFiles, openWithDefaultApp, revealInFileManager, newFileProblem } from '../files/file_actions';
import { findNode, parentOf, refreshTree } from '../files/tree';
import { savePrefs } from '../preferences';
import { Menu, type MenuItem } from '../menu';
import type { TreeNode } from '../types';
import { Icon } from '../icons';
import { allFiles, findFiles } from '../notes';
import { recentFiles } from '../nav';
import { renameTarget, nameSelection } from '../files/rename_target';
import { FileLabel } from '../search/quick_open';

/** The files whose names match the filter, as rows that open on Enter or a click. */
function FilteredFiles({ query, onLeave }: { query: string; onLeave: () => void }) {
  const hits = useMemo(() => findFiles(query, allFiles.value, recentFiles.value, 200), [query, allFiles.value]);
  function onKey(e: KeyboardEvent, i: number, path: string) {
    const rows = Array.from((e.currentTarget as HTMLElement).closest('.tree')!.querySelectorAll<HTMLElement>('.tree-row'));
    const node = findNode(tree.value, path);
    if (e.key === 'Enter') { e.preventDefault(); openDocument(path); }
    else if (node && (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey))) {
      e.preventDefault();
      const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
      selectByUser(path);
      itemMenu.value = { node, x: r.left + 24, y: r.bottom };
    }
    else if (node && e.key === 'F2') { e.preventDefault(); askRename(node); }
    else if (node && e.key === 'Delete') { e.preventDefault(); deleteItem(path, false); }
    else if (e.key === 'ArrowDown') { e.preventDefault(); rows[i + 1]?.focus(); }
    else if (e.key === 'ArrowUp') { e.preventDefault(); if (i === 0) onLeave(); else rows[i - 1]?.focus(); }
  }
  if (!hits.length) return <p class="muted pad">No file matches “{query}”.</p>;
  return (
    <ul class="tree filtered" role="listbox" aria-label="Matching files">
      {hits.map((f, i) => (
        <li role="option" aria-selected={selectedPath.value === f.path}>
          <div class={`tree-row${selectedPath.value === f.path ? ' selected' : ''}`} data-path={f.path} tabIndex={i === 0 ? 0 : -1}
            title={f.path} onClick={(e) => { (e.currentTarget as HTMLElement).focus(); selectByUser(f.path); openDocument(f.path); }} onKeyDown={(e) => onKey(e, i, f.path)}>
            <FileLabel f={f} />
          </div>
        </li>
      ))}
    </ul>
  );
}

/** The unfolded folders. Each row hears only whether its own folder is in
 *  it: a folder unfolded draws that row, not the whole tree. */
const expanded = signal<ReadonlySet<string>>(new Set());
function setExpanded(paths: string[], open: boolean) {
  if (paths.every((p) => expanded.value.has(p) === open)) return;
  const next = new Set(expanded.value);
  for (const p of paths) if (open) next.add(p); else next.delete(p);
  expanded.value = next;
}
/** A folder and those above it unfolded. */
function unfoldTo(folder: string) {
  const up: string[] = [];
  for (let f = folder; f; f = parentOf(f)) up.push(f);
  setExpanded(up, true);
}

/** The folder a new item goes into: the selected folder, or the folder of
 *  the selected file, as selected at the moment this is asked. */
function targetFolder(): string {
  const sel = selectedPath.value;
  if (!sel) return '';
  const node = findNode(tree.value, sel);
  return node?.is_directory ? sel : parentOf(sel);
}

/** Asks for a new note's name (Ctrl+N, the New file button, an item's
 *  menu). The folder is taken when the action begins, from the selection the
 *  person made last: work that ends meanwhile never moves it. */
export async function newFileDialog(folder = targetFolder()) {
  const n = await promptDialog('New file', `Name (in ${folder || 'the project folder'})`, 'Untitled.md', 'Create',
    (typed) => (typed.trim() ? newFileProblem(folder, typed) : Promise.resolve(null)));
  // The dialog's check makes the file: a name another creator took
  // meanwhile is told in the dialog, never emptied.
  if (n && n.trim()) await openCreatedFile(folder, n.trim());
}

async function newFolderDialog(folder = targetFolder()) {
  const n = await promptDialog('New folder', `Name (in ${folder || 'the project folder'})`, 'New folder', 'Create');
  if (n && n.trim()) await createFolder(folder, n.trim());
}

/** The item whose menu is open, and where. */
const itemMenu = signal<{ node: TreeNode; x: number; y: number } | null>(null);

function showHistoryOf(node: TreeNode) {
  const layout = prefs.value?.panel_layout;
  if (layout && !layout.panels.find((p) => p.id === 'history')?.visible) {
    savePrefs({ panel_layout: { ...layout, panels: layout.panels.map((p) => (p.id === 'history' ? { ...p, visible: true } : p)) } });
  }
  openDocument(node.path);
}

function itemActions(node: TreeNode): MenuItem[] {
  const folder = node.is_directory ? node.path : parentOf(node.path);
  const items: MenuItem[] = [];
  if (!node.is_directory) items.push({ label: 'Open', run: () => openDocument(node.path) });
  items.push(
    { label: 'Rename or move…', hint: 'F2', run: () => askRename(node) },
    { label: 'New file here…', run: () => newFileDialog(folder) },
    { label: 'New folder here…', run: () => newFolderDialog(folder) },
  );
  if (!node.is_directory) items.push({ label: 'Version history', run: () => showHistoryOf(node) });
  items.push(
    { label: 'Show in the file manager', run: () => revealInFileManager(node.path) },
    { label: 'Open with the default application', run: () => openWithDefaultApp(node.path) },
    { label: 'Move to the Trash…', hint: 'Delete', danger: true, run: () => deleteItem(node.path, node.is_directory) },
  );
  return items;
}

function ItemMenu() {
  const m = itemMenu.value;
  if (!m) return null;
  const close = (refocus: boolean) => {
    itemMenu.value = null;
    if (refocus) (document.querySelector(`.tree-row[data-path="${CSS.escape(m.node.path)}"]`) as HTMLElement | null)?.focus();
  };
  return <Menu label={`Actions for ${m.node.name}`} items={itemActions(m.node)} onClose={close} at={{ x: m.x, y: m.y }} />;
}

function droppedPaths(dt: DataTransfer): string[] {
  const list = dt.getData('text/uri-list') || '';
  return list.split(/\r?\n/).filter((l) => l.startsWith('file://'))
    .map((l) => decodeURIComponent(new URL(l).pathname));
}

/** Arrow keys walk the visible rows (selecting, not opening), Right and Left
 *  unfold and fold folders, Home and End jump; true when the key was used. */
function moveFocus(e: KeyboardEvent, node: TreeNode, open: boolean): boolean {
  // Alt+Left and Alt+Right are Back and Forward wherever the keys are.
  if (e.altKey || e.ctrlKey || e.metaKey) return false;
  const row = e.currentTarget as HTMLElement;
  const rows = Array.from(row.closest('.tree')!.querySelectorAll<HTMLElement>('.tree-row'));
  const i = rows.indexOf(row);
  let target: HTMLElement | undefined;
  if (e.key === 'ArrowDown') target = rows[i + 1];
  else if (e.key === 'ArrowUp') target = rows[i - 1];
  else if (e.key === 'Home') target = rows[0];
  else if (e.key === 'End') target = rows[rows.length - 1];
  else if (e.key === 'ArrowRight' && node.is_directory) {
    if (!open) setExpanded([node.path], true); else target = rows[i + 1];
  } else if (e.key === 'ArrowLeft') {
    if (node.is_directory && open) setExpanded([node.path], false);
    else target = rows.find((r) => r.dataset.path === parentOf(node.path));
  } else return false;
  e.preventDefault();
  if (target) { selectByUser(target.dataset.path!); target.focus(); }
  return true;
}

/** The rows of a list of nodes. The list is made again only when the nodes
 *  change: a row drawn again for its own state (selected, open, unfolded)
 *  hands the same rows to its folder's children, which are then left as they
 *  are, and so is the whole tree when the panel around it is drawn again. */
function useRows(nodes: TreeNode[] | null | undefined, depth: number, shown: boolean, firstRow: boolean) {
  return useMemo(() => (shown && nodes ? nodes.map((c, i) => <Node key={c.path} node={c} depth={depth} first={firstRow && i === 0} />) : null),
    [nodes, depth, shown, firstRow]);
}

function Node({ node, depth, first }: { node: TreeNode; depth: number; first: boolean }) {
  const open = useComputed(() => expanded.value.has(node.path)).value;
  // Each row hears only whether it is the selected or the open one: a
  // change of note draws again the two rows it touches, not the whole tree.
  const selected = useComputed(() => selectedPath.value === node.path).value;
  const isOpenNote = useComputed(() => doc.value?.path === node.path).value;
  // One row of the tree is in the tab order: the selected one, else the first.
  const focusable = selected || (first && !(selectedPath.value && findNode(tree.value, selectedPath.value)));
  const [dropping, setDropping] = useState(false);
  const children = useRows(node.children, depth + 1, node.is_directory && open, false);

  function activate() {
    selectByUser(node.path);
    if (node.is_directory) {
      setExpanded([node.path], !open);
    } else {
      openDocument(node.path);
    }
  }
  function showMenu(x: number, y: number) {
    selectByUser(node.path);
    itemMenu.value = { node, x, y };
  }
  function onKey(e: KeyboardEvent) {
    if (moveFocus(e, node, open)) return;
    if (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey)) {
      e.preventDefault();
      const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
      showMenu(r.left + 24, r.bottom);
    }
    else if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); activate(); }
    else if (e.key === 'F2') { e.preventDefault(); askRename(node); }
    else if (e.key === 'Delete') { e.preventDefault(); deleteItem(node.path, node.is_directory); }
  }
  function onDrop(e: DragEvent) {
    e.preventDefault(); e.stopPropagation(); setDropping(false);
    if (!node.is_directory || !e.dataTransfer) return;
    const moving = e.dataTransfer.getData('application/x-velna-path');
    if (moving) {
      if (moving !== node.path && !node.path.startsWith(moving + '/')) renameItem(moving, node.path + '/' + moving.split('/').pop());
    } else {
      const outside = droppedPaths(e.dataTransfer);
      if (outside.length) importFiles(outside, node.path);
    }
  }
  return (
    <li role="treeitem" aria-expanded={node.is_directory ? open : undefined} aria-selected={selected}>
      <div class={`tree-row${selected ? ' selected' : ''}${dropping ? ' drop' : ''}${isOpenNote ? ' open' : ''}`}
        style={{ paddingLeft: `${8 + depth * 14}px` }} tabIndex={focusable ? 0 : -1} data-path={node.path}
        draggable onDragStart={(e) => e.dataTransfer?.setData('application/x-velna-path', node.path)}
        onDragOver={(e) => { if (node.is_directory) { e.preventDefault(); setDropping(true); } }}
        onDragLeave={() => setDropping(false)} onDrop={onDrop}
        onClick={(e) => { (e.currentTarget as HTMLElement).focus(); activate(); }} onKeyDown={onKey}
        onContextMenu={(e) => { e.preventDefault(); showMenu(e.clientX, e.clientY); }}
        ref={(el) => { if (el && selected && isOpenNote && prefs.peek()?.file_tree_auto_reveal) el.scrollIntoView({ block: 'nearest' }); }}>
        <span class="twisty" aria-hidden="true">{node.is_directory ? (open ? '▾' : '▸') : ''}</span>
        <span class={node.is_directory ? 'folder-name' : 'file-name'} title={node.path}>{node.name}</span>
      </div>
      {children && <ul role="group">{children}</ul>}
    </li>
  );
}

async function askRename(node: TreeNode) {
  const folder = parentOf(node.path);
  const value = await promptDialog('Rename or move', `New name (in ${folder || 'the project folder'})`, node.name, 'Rename', undefined, {
    select: nameSelection(node.name, node.is_directory),
    hint: 'A name stays in this folder. To move it, type a path with “/”: “Archive/Plan.md”, or “/Plan.md” for the project folder.',
  });
  const target = value === null ? null : renameTarget(node.path, value, node.is_directory);
  if (target && target !== node.path) renameItem(node.path, target);
}

export function FilesPanel() {
  const [filter, setFilter] = useState('');

  // The open file's folders unfold when the tree follows the document. The
  // open note is followed here, not read as the list is drawn: a switch of
  // tabs then leaves the list alone (the rows that mark the open note follow
  // it themselves).
  useEffect(() => {
    let followed: string | undefined;
    return effect(() => {
      const openPath = doc.value?.path;
      if (openPath === followed) return;
      followed = openPath;
      if (openPath && prefs.peek()?.file_tree_auto_reveal) unfoldTo(parentOf(openPath));
    });
  }, []);

  // A selected item is never hidden in a folded folder (after a move, for one).
  useEffect(() => { unfoldTo(parentOf(selectedPath.value ?? '')); }, [selectedPath.value]);
  const rows = useRows(tree.value, 0, true, true);

  const sel = selectedPath.value ? findNode(tree.value, selectedPath.value) : null;
  return (
    <div class="files-panel"
      onDragOver={(e) => e.preventDefault()}
      onDrop={(e) => { e.preventDefault(); if (e.dataTransfer) { const p = droppedPaths(e.dataTransfer); if (p.length) importFiles(p, ''); } }}>
      <div class="panel-actions" role="toolbar" aria-label="File actions">
        <button class="ghost icon-button" title="New file (Ctrl+N)" aria-label="New file" onClick={() => newFileDialog()}><Icon name="file-plus" /></button>
        <button class="ghost icon-button" title="New folder" aria-label="New folder" onClick={() => newFolderDialog()}><Icon name="folder-plus" /></button>
        <button class="ghost icon-button" disabled={!sel} title="Rename or move (F2)" aria-label="Rename" onClick={() => sel && askRename(sel)}><Icon name="rename" /></button>
        <button class="ghost icon-button" disabled={!sel} title="Move to the Trash (Delete)" aria-label="Delete" onClick={() => sel && deleteItem(sel.path, sel.is_directory)}><Icon name="trash" /></button>
        <span class="spacer" />
        <button class="ghost icon-button" disabled={!sel} title="Open with the default application" aria-label="Open externally" onClick={() => sel && openWithDefaultApp(sel.path)}><Icon name="external" /></button>
        <button class="ghost icon-button" title="Show in the file manager" aria-label="Reveal in file manager" onClick={() => revealInFileManager(sel?.path ?? '')}><Icon name="reveal" /></button>
        <button class="ghost icon-button" title="Reload the list" aria-label="Refresh" onClick={() => refreshTree()}><Icon name="refresh" /></button>
      </div>
      <input type="search" class="files-filter" placeholder="Filter files" aria-label="Filter files" value={filter}
        onInput={(e) => setFilter((e.target as HTMLInputElement).value)}
        onKeyDown={(e) => {
          if (e.key === 'Escape' && filter) { e.preventDefault(); e.stopPropagation(); setFilter(''); }
          else if (e.key === 'ArrowDown') { e.preventDefault(); (e.currentTarget.parentElement?.querySelector('.tree-row') as HTMLElement | null)?.focus(); }
          else if (e.key === 'Enter') {
            e.preventDefault();
            const first = findFiles(filter, allFiles.value, recentFiles.value, 1)[0];
            if (filter.trim() && first) openDocument(first.path);
          }
        }} />
      <div class="tree-scroll">
        {filter.trim()
          ? <FilteredFiles query={filter} onLeave={() => (document.querySelector('.files-filter') as HTMLElement | null)?.focus()} />
          : tree.value.length === 0
            ? <p class="muted pad">{rootPath.value ? 'This folder is empty. Drop files here to import them.' : ''}</p>
            : <ul class="tree" role="tree" aria-label="Project files">
                {rows}
              </ul>}
      </div>
      <ItemMenu />
    </div>
  );
}

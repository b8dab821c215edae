// The interface page: open a project folder, list and show its files, and
// show the events the back end sends.
const $ = (id) => document.getElementById(id);
const bridge = window.velna;
let currentFolder = null;

function setStatus(text, isError = false) {
  $('status').textContent = text;
  $('status').classList.toggle('error', isError);
}

function errorText(e) {
  return typeof e === 'string' ? e : (e && e.message) || String(e);
}

async function call(name, args) {
  try {
    return await bridge.invoke(name, args);
  } catch (e) {
    setStatus(errorText(e), true);
    throw e;
  }
}

function fileUrl(path) {
  return 'velna-file://localhost/' + encodeURIComponent(path);
}

const viewable = /\.(png|jpe?g|gif|webp|svg)$/;

async function showFile(entry) {
  $('viewer-title').textContent = entry.path;
  const viewer = $('viewer');
  viewer.replaceChildren();
  if (viewable.test(entry.name)) {
    const img = document.createElement('img');
    img.alt = entry.name;
    img.src = fileUrl(entry.path);
    img.onerror = () => setStatus('Could not load ' + entry.path, true);
    viewer.append(img);
    return;
  }
  if (/\.(pdf|docx)$/.test(entry.name)) {
    try {
      const response = await fetch(fileUrl(entry.path));
      const size = (await response.arrayBuffer()).byteLength;
      const p = document.createElement('p');
      p.textContent = response.ok ? `${response.headers.get('Content-Type')}, ${size} bytes` : await response.text();
      viewer.append(p);
    } catch (e) {
      setStatus(errorText(e), true);
    }
    return;
  }
  try {
    const text = await call('read_file', { path: entry.path });
    const pre = document.createElement('pre');
    pre.textContent = text;
    viewer.append(pre);
    setStatus('');
  } catch (_) { /* shown in the status line */ }
}

async function listFolder(subpath) {
  let entries;
  try {
    entries = await call('list_files', subpath ? { subpath } : {});
  } catch (_) {
    return;
  }
  currentFolder = subpath;
  $('folder-title').textContent = subpath || 'Files';
  const list = $('files');
  list.replaceChildren();
  if (subpath) {
    const up = document.createElement('li');
    up.className = 'dir';
    up.textContent = '..';
    const parent = subpath.includes('/') ? subpath.slice(0, subpath.lastIndexOf('/')) : null;
    up.onclick = () => listFolder(parent);
    list.append(up);
  }
  for (const entry of entries) {
    const li = document.createElement('li');
    li.textContent = entry.name;
    li.title = entry.path;
    if (entry.is_directory) {
      li.className = 'dir';
      li.onclick = () => listFolder(entry.path);
    } else {
      li.onclick = () => showFile(entry);
    }
    list.append(li);
  }
  setStatus(entries.length + ' item(s)');
}

async function openFolder(path) {
  if (!path) return;
  try {
    await call('set_root_path', { path });
  } catch (_) {
    return;
  }
  await listFolder(null);
}

function logEvent(name, payload) {
  const li = document.createElement('li');
  li.textContent = name + ' ' + JSON.stringify(payload);
  $('events').append(li);
}

async function start() {
  if (!bridge) {
    setStatus('The page bridge is not available.', true);
    return;
  }
  for (const name of ['single-instance-deep-link', 'stale-locks-cleaned', 'graph-rebuild-complete',
    'semantic-scan-paths', 'semantic-file-started', 'semantic-file-indexed', 'semantic-hot-enqueued',
    'text-cache-scan-paths', 'text-cache-file-started', 'text-cache-file-done']) {
    bridge.listen(name, (payload) => logEvent(name, payload));
  }
  try {
    const [version, platform] = await Promise.all([call('get_app_version'), call('get_platform')]);
    $('version').textContent = 'version ' + version + ' · ' + platform;
  } catch (_) { /* shown in the status line */ }

  $('open-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    openFolder($('root-input').value.trim());
  });
  $('browse').addEventListener('click', async () => {
    try {
      const picked = await call('plugin:dialog|open', { directory: true, title: 'Open a project folder' });
      if (picked) {
        $('root-input').value = picked;
        openFolder(picked);
      }
    } catch (_) { /* shown in the status line */ }
  });
  try {
    const root = await bridge.invoke('get_root_path');
    if (root) {
      $('root-input').value = root;
      await listFolder(null);
    }
  } catch (_) { /* not available yet: nothing is open */ }

  if (window.__VELNA_SELF_TEST__) {
    const { runSelfTest } = await import('/selftest.js');
    runSelfTest(bridge);
  }
}

start();

// The search view and its overlays: search box, category pills, result cards, status bar,
// settings, supported types, About, terms and licences.
//
// Text that comes from files or from the program (names, paths, error texts, licences) is only
// ever set with textContent or attribute setters.
'use strict';

const TOP_K = 20;
const EULA_VERSION = '1.0';
const WEBSITE_URL = 'https://marrowfind.app';
const FEEDBACK_URL = WEBSITE_URL + '/feedback';
const STORAGE_FOLDERS = 'monitoredFolders';
const STORAGE_LEVELS = 'analysisDetailLevels';

const IMAGE_EXTENSIONS = ['jpg', 'jpeg', 'png', 'gif', 'webp', 'bmp', 'tiff', 'svg'];
const DOCUMENT_EXTENSIONS = ['pdf', 'doc', 'docx', 'txt', 'rtf', 'odt', 'md', 'htm', 'html'];

// ---- page state (in memory only) ----
let lastSearchQuery = '';
const statusState = {
  barIdleTimer: null,
  busyTimer: null,
  idleTimer: null,
  lastNonIdle: null,
  received: false,
};
const progressState = { last: null, tickerIndex: 0, ticker: null };

// ---- small DOM helpers ----
const $ = (id) => document.getElementById(id);

function el(tag, props, children) {
  const node = document.createElement(tag);
  if (props) {
    for (const [key, value] of Object.entries(props)) {
      if (value == null) continue;
      if (key === 'className') node.className = value;
      else if (key === 'text') node.textContent = value;
      else if (key === 'style') node.style.cssText = value;
      else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
      else node.setAttribute(key, value);
    }
  }
  for (const child of children || []) {
    if (child == null) continue;
    node.append(typeof child === 'string' ? document.createTextNode(child) : child);
  }
  return node;
}

const SVG_NS = 'http://www.w3.org/2000/svg';
function svgIcon(paths, viewBox) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('viewBox', viewBox || '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  for (const attrs of paths) {
    const p = document.createElementNS(SVG_NS, attrs.tag || 'path');
    for (const [k, v] of Object.entries(attrs)) if (k !== 'tag') p.setAttribute(k, v);
    svg.append(p);
  }
  return svg;
}

function extensionOf(path) {
  const name = baseName(String(path || ''));
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
}

function baseName(path) {
  let name = String(path);
  name = name.slice(name.lastIndexOf('/') + 1);
  return name.slice(name.lastIndexOf('\\') + 1);
}

const isImagePath = (p) => IMAGE_EXTENSIONS.includes(extensionOf(p));
const isDocumentPath = (p) => DOCUMENT_EXTENSIONS.includes(extensionOf(p));

function readLocalFolders() {
  try {
    const value = JSON.parse(localStorage.getItem(STORAGE_FOLDERS));
    return Array.isArray(value) ? value.filter((f) => typeof f === 'string') : [];
  } catch (_) {
    return [];
  }
}

function writeLocalFolders(folders) {
  try {
    localStorage.setItem(STORAGE_FOLDERS, JSON.stringify(folders));
  } catch (_) {
    // storage full or disabled: the settings file stays the source of truth
  }
}

// ---- start of the page: platform class, context menu and Tab suppression ----
(function platformClass() {
  const ua = navigator.userAgent.toLowerCase();
  if (ua.includes('windows')) document.body.classList.add('platform-windows');
  else if (ua.includes('linux')) document.body.classList.add('platform-linux');
})();

function suppressContextMenu(e) {
  e.preventDefault();
}
document.addEventListener('contextmenu', suppressContextMenu);
MF.invoke('is_dev_mode')
  .then((dev) => {
    if (dev === true) document.removeEventListener('contextmenu', suppressContextMenu);
  })
  .catch(() => {});
document.addEventListener('keydown', (e) => {
  if (e.key === 'Tab') e.preventDefault();
});

// ---- search ----
function selectedFilter() {
  const checked = document.querySelector('input[name="fileFilter"]:checked');
  return checked ? String(checked.value).toLowerCase() : 'images';
}

function selectedFilterLabel() {
  const checked = document.querySelector('input[name="fileFilter"]:checked');
  const label = checked ? document.querySelector(`label[for="${checked.id}"]`) : null;
  return label ? label.textContent.trim() : 'Images';
}

function setFindButton(enabled, label) {
  $('findBtn').disabled = !enabled;
  $('findBtnLabel').textContent = label;
}

function scoreOf(result) {
  const s = result ? result.score : undefined;
  return typeof s === 'number' && Number.isFinite(s) ? s : 0;
}

async function startSearch() {
  const query = $('queryInput').value.trim();
  if (!query) return;
  lastSearchQuery = query;
  const fileFilter = selectedFilter();
  setFindButton(false, 'Searching…');
  try {
    if (!MF.available()) return;
    const args = { query, topK: TOP_K, fileFilter };
    let reply;
    try {
      reply = await MF.invoke('search_embeddings_fast', args);
    } catch (_) {
      reply = await MF.invoke('search_embeddings', args);
    }
    const list = Array.isArray(reply) ? reply.slice() : [];
    // Array.prototype.sort is stable: equal scores keep their order.
    list.sort((a, b) => scoreOf(b) - scoreOf(a));
    renderResults(list);
  } catch (err) {
    console.error('search failed:', errorText(err));
  } finally {
    setFindButton(true, 'Find');
  }
}

function scoreClass(score) {
  if (score >= 0.7) return 'score-high';
  if (score >= 0.4) return 'score-mid';
  return 'score-low';
}

const TIME_IN_NAME = /\s@\s(\d{2}:\d{2}:\d{2}(?:\.\d{3})?)/;

function buildCard(result) {
  const path = typeof result.fullPath === 'string' ? result.fullPath : '';
  const name = typeof result.name === 'string' ? result.name : baseName(path);
  const card = el('div', { className: 'result-card', title: path });

  if (isImagePath(path)) {
    const img = el('img', { className: 'result-thumb', loading: 'lazy', alt: name, decoding: 'async' });
    let retried = false;
    img.addEventListener('error', async () => {
      if (retried) return;
      retried = true;
      try {
        const data = await MF.invoke('read_file_as_data_url', { path });
        if (typeof data === 'string' && data.startsWith('data:')) img.src = data;
      } catch (_) {
        // the broken image stays
      }
    });
    img.src = MF.assetUrl(path);
    card.append(img);
  } else if (isDocumentPath(path)) {
    card.append(el('div', { className: 'result-thumb doc-thumb', 'aria-hidden': 'true', text: '📄' }));
  }

  if (!isDocumentPath(path)) {
    const m = TIME_IN_NAME.exec(name);
    if (m) card.append(el('div', { className: 'result-meta', text: 'time ' + m[1] }));
  }

  const score = scoreOf(result);
  card.append(el('span', { className: 'score-badge ' + scoreClass(score), text: score.toFixed(3) }));
  card.append(el('div', { className: 'result-title', text: name }));
  card.append(el('div', { className: 'result-path', text: path }));

  card.addEventListener('click', () => openResult(path));
  card.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    e.stopPropagation();
    openContextMenu(path, e.clientX, e.clientY);
  });
  return card;
}

async function openResult(path) {
  if (isDocumentPath(path) && lastSearchQuery) {
    try {
      await MF.invoke('find_document_chunk', { document_path: path, query: lastSearchQuery });
    } catch (_) {
      // not offered by every program version; the file opens anyway
    }
  }
  try {
    await MF.invoke('open_path_default', { path });
  } catch (_) {
    // a failed open shows nothing
  }
}

function renderResults(results) {
  const grid = $('resultsGrid');
  grid.replaceChildren();
  if (results.length === 0) {
    grid.append(
      el('div', { className: 'no-results-message', text: 'No ' + selectedFilterLabel().toLowerCase() + ' found.' })
    );
  }
  document.querySelector('.content').classList.add('has-results');
  const panel = $('resultsPanel');
  if (panel.hidden && !panel.dataset.revealPending) {
    panel.dataset.revealPending = '1';
    setTimeout(() => {
      delete panel.dataset.revealPending;
      if (!document.querySelector('.content').classList.contains('has-results')) return;
      panel.classList.add('revealing');
      panel.hidden = false;
      requestAnimationFrame(() => requestAnimationFrame(() => panel.classList.remove('revealing')));
    }, 350);
  }
  const fragment = document.createDocumentFragment();
  for (const result of results) fragment.append(buildCard(result || {}));
  grid.append(fragment);
}

function closeResults() {
  $('resultsGrid').replaceChildren();
  $('resultsPanel').hidden = true;
  document.querySelector('.content').classList.remove('has-results');
  $('queryInput').focus();
}

// ---- context menu ----
let contextMenu = null;

function ensureContextMenu() {
  if (contextMenu) return contextMenu;
  const item = el('button', {
    type: 'button',
    className: 'context-menu-item',
    'data-action': 'show-in-folder',
    text: 'Show in folder',
  });
  contextMenu = el('div', { id: 'contextMenu', className: 'context-menu', role: 'menu', hidden: '' }, [item]);
  item.addEventListener('click', async (e) => {
    e.stopPropagation();
    const path = contextMenu.dataset.path;
    hideContextMenu();
    if (!path) return;
    try {
      await MF.invoke('show_in_folder', { path });
    } catch (err) {
      console.error('show in folder failed:', errorText(err));
    }
  });
  contextMenu.addEventListener('contextmenu', (e) => e.preventDefault());
  document.body.append(contextMenu);
  document.addEventListener('click', (e) => {
    if (contextMenu && !contextMenu.contains(e.target)) hideContextMenu();
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') hideContextMenu();
  });
  window.addEventListener('scroll', hideContextMenu, true);
  window.addEventListener('resize', hideContextMenu);
  return contextMenu;
}

function openContextMenu(path, x, y) {
  const menu = ensureContextMenu();
  menu.dataset.path = path;
  menu.hidden = false;
  const margin = 8;
  const rect = menu.getBoundingClientRect();
  const maxX = window.innerWidth - rect.width - margin;
  const maxY = window.innerHeight - rect.height - margin;
  menu.style.left = Math.max(margin, Math.min(x, maxX)) + 'px';
  menu.style.top = Math.max(margin, Math.min(y, maxY)) + 'px';
}

function hideContextMenu() {
  if (!contextMenu) return;
  contextMenu.hidden = true;
  delete contextMenu.dataset.path;
}

// ---- window controls ----
async function windowAction(action) {
  try {
    const w = MF.currentWindow();
    if (!w) return;
    if (action === 'minimize') await w.minimize();
    else if (action === 'fullscreen') await w.setFullscreen(!(await w.isFullscreen()));
    else if (action === 'close') await w.close();
  } catch (_) {
    // window operations may fail; nothing to show
  }
}

// ---- empty state ----
function updateEmptyState(folders) {
  const empty = !Array.isArray(folders) || folders.length === 0;
  $('emptyState').hidden = !empty;
  document.querySelector('.search-area').hidden = empty;
  document.querySelector('.content').classList.toggle('is-empty', empty);
}

// ---- service status ----
function setBarBusy(label) {
  $('statusBar').classList.remove('error');
  $('statusBar').classList.add('active');
  $('statusBarSpinner').hidden = false;
  if (label != null) $('statusBarLabel').textContent = label;
}

function setBarIdle() {
  $('statusBarSpinner').hidden = true;
  $('statusBarLabel').textContent = '';
  $('statusBar').classList.remove('active', 'error');
}

// The document service is not running: the bar says why until another status arrives.
function reasonOf(status) {
  return status && typeof status.reason === 'string' && status.reason ? status.reason : 'unknown reason';
}

function setBarError(reason) {
  $('statusBarSpinner').hidden = true;
  $('statusBarLabel').textContent = 'Search unavailable: ' + reason;
  $('statusBar').classList.add('active', 'error');
}

function restartBarIdleTimer(ms, then) {
  clearTimeout(statusState.barIdleTimer);
  statusState.barIdleTimer = setTimeout(() => {
    statusState.barIdleTimer = null;
    setBarIdle();
    if (then) then();
  }, ms);
}

function applyButtonState(state, reason) {
  const btn = $('findBtn');
  const table = {
    idle: { enabled: true, cls: null, label: 'Find', spinner: false },
    searching: { enabled: false, cls: 'status-searching', label: 'Searching…', spinner: true },
    processing: { enabled: false, cls: 'status-processing', label: 'Indexing…', spinner: true },
    model_loading: { enabled: false, cls: 'status-model-loading', label: 'Loading', spinner: true },
    error: { enabled: false, cls: 'status-error', label: 'Unavailable', spinner: false },
  };
  const row = table[state];
  if (!row) return;
  btn.classList.remove('status-searching', 'status-processing', 'status-model-loading', 'status-error');
  btn.title = state === 'error' ? 'Search is unavailable: ' + reason : '';
  btn.disabled = !row.enabled;
  if (row.cls) btn.classList.add(row.cls);
  $('findBtnLabel').textContent = row.label;
  $('findBtnSpinner').hidden = !row.spinner;
}

function stateOf(status) {
  return status && typeof status.state === 'string' ? status.state : 'idle';
}

function handleStatus(status) {
  const state = stateOf(status);
  const lastState = statusState.lastNonIdle ? stateOf(statusState.lastNonIdle) : null;

  if (state === 'error') {
    for (const timer of ['barIdleTimer', 'busyTimer', 'idleTimer']) {
      clearTimeout(statusState[timer]);
      statusState[timer] = null;
    }
    statusState.lastNonIdle = status;
    statusState.received = true;
    setBarError(reasonOf(status));
    applyButtonState('error', reasonOf(status));
    return;
  }
  if (lastState === 'error') {
    // The service is back: the reason goes at once; a state without a button look of its own
    // (indexing, idle) finds the button enabled.
    $('statusBar').classList.remove('error');
    $('statusBarLabel').textContent = '';
    if (!['searching', 'processing', 'model_loading'].includes(state)) applyButtonState('idle');
  }

  if (state === 'idle' && lastState === 'model_loading') {
    restartBarIdleTimer(2000, () => {
      applyButtonState('idle');
      statusState.lastNonIdle = null;
    });
    return;
  }
  if (state === 'idle') {
    restartBarIdleTimer(800);
  } else {
    clearTimeout(statusState.barIdleTimer);
    statusState.barIdleTimer = null;
    let label = null;
    if (state === 'searching') label = 'Searching…';
    else if (state === 'processing' || state === 'indexing') {
      const p = progressState.last;
      if (!p || Number(p.total) === 0) label = 'Indexing…';
    } else if (state === 'model_loading') label = 'Loading model…';
    setBarBusy(label);
  }

  if (state === 'idle') {
    clearTimeout(statusState.busyTimer);
    statusState.busyTimer = null;
    statusState.lastNonIdle = null;
    clearTimeout(statusState.idleTimer);
    const delay = statusState.received ? 1000 : 0;
    statusState.idleTimer = setTimeout(() => {
      statusState.idleTimer = null;
      applyButtonState('idle');
    }, delay);
  } else {
    clearTimeout(statusState.idleTimer);
    statusState.idleTimer = null;
    statusState.lastNonIdle = status;
    statusState.received = true;
    if (!statusState.busyTimer) {
      statusState.busyTimer = setTimeout(() => {
        statusState.busyTimer = null;
        if (statusState.lastNonIdle) applyButtonState(stateOf(statusState.lastNonIdle));
      }, 500);
    }
  }
}

// ---- indexing progress ----
function progressLabel(p) {
  const completed = (Number(p.done) || 0) + (Number(p.failed) || 0) + (Number(p.skipped) || 0);
  let label = 'Indexing: ' + completed + '/' + (Number(p.total) || 0);
  const files = Array.isArray(p.in_flight_files) ? p.in_flight_files : [];
  if (files.length > 0) label += ' · ' + baseName(files[progressState.tickerIndex % files.length]);
  return label;
}

function stopTicker() {
  clearInterval(progressState.ticker);
  progressState.ticker = null;
}

function handleProgress(p) {
  if (!p || typeof p !== 'object') return;
  progressState.last = p;
  const total = Number(p.total) || 0;
  const completed = (Number(p.done) || 0) + (Number(p.failed) || 0) + (Number(p.skipped) || 0);
  const inFlight = Number(p.in_flight) || 0;
  const queued = Number(p.queued) || 0;
  if (total === 0 || (inFlight === 0 && queued === 0 && completed >= total)) {
    stopTicker();
    return;
  }
  setBarBusy(progressLabel(p));
  const files = Array.isArray(p.in_flight_files) ? p.in_flight_files : [];
  if (!progressState.ticker && files.length > 1) {
    progressState.ticker = setInterval(() => {
      progressState.tickerIndex += 1;
      const last = progressState.last;
      if (last && Array.isArray(last.in_flight_files) && last.in_flight_files.length > 0) {
        $('statusBarLabel').textContent = progressLabel(last);
      }
    }, 2000);
  }
}

// ---- overlays: shared frame ----
function overlayOpen(id) {
  return document.getElementById(id) !== null;
}

// Builds an overlay with a backdrop and a centred card; `options.onBackdrop` and `options.onEscape`
// close it when given.
function createOverlay(id, cardClass, options) {
  const card = el('div', { className: 'overlay-card ' + cardClass, role: 'dialog', 'aria-modal': 'true' });
  const overlay = el('div', { id, className: 'overlay ' + id }, [card]);
  if (options && options.onBackdrop) {
    overlay.addEventListener('mousedown', (e) => {
      if (e.target === overlay) options.onBackdrop();
    });
  }
  if (options && options.onEscape) {
    const onKey = (e) => {
      if (e.key !== 'Escape' || !document.body.contains(overlay)) return;
      if (topmostOverlay() !== overlay) return;
      e.preventDefault();
      options.onEscape();
    };
    document.addEventListener('keydown', onKey);
    overlay.addEventListener('mf-removed', () => document.removeEventListener('keydown', onKey));
  }
  return { overlay, card };
}

function removeOverlay(overlay) {
  if (!overlay || !overlay.parentNode) return;
  overlay.dispatchEvent(new Event('mf-removed'));
  overlay.remove();
}

function topmostOverlay() {
  let best = null;
  let bestZ = -Infinity;
  for (const o of document.querySelectorAll('.overlay')) {
    const z = Number(getComputedStyle(o).zIndex) || 0;
    if (z >= bestZ) {
      best = o;
      bestZ = z;
    }
  }
  return best;
}

function overlayHeader(title, onClose) {
  return el('div', { className: 'overlay-header' }, [
    el('h2', { className: 'overlay-title', text: title }),
    el('button', { type: 'button', className: 'icon-close', title: 'Close', 'aria-label': 'Close', text: '✕', onclick: onClose }),
  ]);
}

// ---- settings overlay ----
let lastSavedFolders = null; // the list the settings file holds, as far as the page knows
let saveChain = Promise.resolve();

const TRASH_ICON = [
  { d: 'M4 7h16', stroke: 'currentColor', 'stroke-width': '1.8', 'stroke-linecap': 'round', fill: 'none' },
  { d: 'M9 7V4.8h6V7', stroke: 'currentColor', 'stroke-width': '1.8', fill: 'none', 'stroke-linejoin': 'round' },
  { d: 'M6.5 7l1 12.2a1.6 1.6 0 0 0 1.6 1.3h5.8a1.6 1.6 0 0 0 1.6-1.3l1-12.2', stroke: 'currentColor', 'stroke-width': '1.8', fill: 'none' },
  { d: 'M10 11v6M14 11v6', stroke: 'currentColor', 'stroke-width': '1.6', 'stroke-linecap': 'round' },
];
const FOLDER_ICON = [
  { d: 'M3 7.5A2.5 2.5 0 0 1 5.5 5h4l2 2h7A2.5 2.5 0 0 1 21 9.5v8a2.5 2.5 0 0 1-2.5 2.5h-13A2.5 2.5 0 0 1 3 17.5z', fill: 'currentColor' },
];

async function openSettings() {
  if (overlayOpen('settings-overlay')) return;
  const { overlay, card } = createOverlay('settings-overlay', 'settings-card', { onEscape: () => removeOverlay(overlay) });
  document.body.append(overlay);

  const list = el('div', { className: 'folder-list' }, [el('div', { className: 'folder-loading', text: 'Loading…' })]);
  const addBtn = el('button', { type: 'button', className: 'btn btn-secondary', text: 'Add Folder' });
  const saveBtn = el('button', { type: 'button', className: 'btn btn-primary', text: 'Save', disabled: '' });
  const typesLink = el('button', { type: 'button', className: 'link-btn', text: 'Supported file types' });
  card.append(
    overlayHeader('Settings', () => removeOverlay(overlay)),
    el('div', { className: 'settings-section-label', text: 'Monitored folders' }),
    list,
    el('div', { className: 'overlay-footer' }, [typesLink, el('div', { className: 'footer-buttons' }, [addBtn, saveBtn])])
  );
  typesLink.addEventListener('click', openSupportedTypes);

  // An update still running would make the settings file lag behind; wait for it first.
  await saveChain;
  let working;
  try {
    const settings = await MF.invoke('get_settings');
    working = settings && Array.isArray(settings.monitoredFolders) ? settings.monitoredFolders.slice() : [];
    lastSavedFolders = working.slice();
  } catch (_) {
    working = readLocalFolders();
  }
  const starting = working.slice();

  const redraw = () => {
    list.replaceChildren();
    if (working.length === 0) {
      list.append(el('div', { className: 'folder-empty', text: 'No folders added yet.' }));
      return;
    }
    for (const folder of working) {
      const remove = el('button', { type: 'button', className: 'folder-remove', title: 'Remove folder', 'aria-label': 'Remove folder' }, [
        svgIcon(TRASH_ICON),
      ]);
      remove.addEventListener('click', () => {
        working = working.filter((f) => f !== folder);
        redraw();
      });
      const row = el('div', { className: 'folder-row' }, [
        el('span', { className: 'folder-icon' }, [svgIcon(FOLDER_ICON)]),
        el('span', { className: 'folder-path', title: folder, text: folder }),
        remove,
      ]);
      list.append(row);
    }
  };
  redraw();
  saveBtn.removeAttribute('disabled');

  addBtn.addEventListener('click', async () => {
    let picked;
    try {
      picked = await MF.pickFolders();
    } catch (_) {
      return;
    }
    if (!picked || picked.length === 0) return;
    for (const p of picked) if (!working.includes(p)) working.push(p);
    redraw();
  });

  let validating = false;
  saveBtn.addEventListener('click', async () => {
    if (validating) return;
    validating = true;
    saveBtn.disabled = true;
    const folders = working.slice();
    try {
      await MF.invoke('validate_folders', { folders });
    } catch (err) {
      validating = false;
      saveBtn.disabled = false;
      await MF.showMessage(errorText(err));
      return;
    }
    writeLocalFolders(folders);
    updateEmptyState(folders);
    removeOverlay(overlay);
    saveFolders(folders, starting);
  });
}

// Sends the folder list to the program after any earlier Save has finished; starts a scan of every
// folder that the update added. On rejection the message is shown and the page returns to the
// last list the settings file holds.
function saveFolders(folders, starting) {
  const run = async () => {
    const before = Array.isArray(lastSavedFolders) ? lastSavedFolders : starting;
    let saved;
    try {
      const reply = await MF.invoke('set_monitored_folders', { folders });
      saved = reply && Array.isArray(reply.monitoredFolders) ? reply.monitoredFolders : folders;
    } catch (err) {
      const fallback = Array.isArray(lastSavedFolders) ? lastSavedFolders : starting;
      writeLocalFolders(fallback);
      updateEmptyState(fallback);
      await MF.showMessage(errorText(err));
      return;
    }
    lastSavedFolders = saved.slice();
    writeLocalFolders(saved);
    updateEmptyState(saved);
    for (const folder of saved) {
      if (!before.includes(folder)) MF.invoke('scan_directory', { dirPath: folder }).catch(() => {});
    }
  };
  saveChain = saveChain.then(run, run);
  return saveChain;
}

// ---- start-up settings sync ----
async function syncSettings() {
  let settings;
  try {
    settings = await MF.invoke('get_settings');
  } catch (_) {
    return;
  }
  const folders = settings && Array.isArray(settings.monitoredFolders) ? settings.monitoredFolders : [];
  if (folders.length > 0) {
    lastSavedFolders = folders.slice();
    writeLocalFolders(folders);
    updateEmptyState(folders);
  } else {
    lastSavedFolders = [];
    try {
      const cached = readLocalFolders();
      if (cached.length > 0) {
        const reply = await MF.invoke('set_monitored_folders', { folders: cached });
        if (reply && Array.isArray(reply.monitoredFolders) && reply.monitoredFolders.length > 0) {
          lastSavedFolders = reply.monitoredFolders.slice();
          writeLocalFolders(reply.monitoredFolders);
          updateEmptyState(reply.monitoredFolders);
        }
      } else {
        updateEmptyState([]);
      }
    } catch (_) {
      updateEmptyState([]);
    }
  }
  const levels = settings ? settings.analysisDetailLevels : null;
  if (levels !== null && typeof levels === 'object') {
    try {
      localStorage.setItem(STORAGE_LEVELS, JSON.stringify(levels));
    } catch (_) {
      // nothing reads it back
    }
  }
}

// ---- supported types ----
const SUPPORTED_TYPES = [
  ['Documents', 'PDF, DOCX, DOC, TXT, RTF, ODT, MD, HTML'],
  ['Images', 'JPG, PNG, GIF, BMP, WebP, SVG, TIFF, ICO, HEIC, HEIF'],
  ['Spreadsheets', 'XLSX, XLS, XLSM, XLSB, ODS, CSV, TSV'],
  ['Presentations', 'PPTX, PPT, ODP, KEY'],
];

function openSupportedTypes() {
  if (overlayOpen('supported-types-overlay')) return;
  const close = () => removeOverlay(overlay);
  const { overlay, card } = createOverlay('supported-types-overlay', 'types-card', { onBackdrop: close, onEscape: close });
  const rows = SUPPORTED_TYPES.map(([label, exts]) =>
    el('div', { className: 'types-row' }, [
      el('div', { className: 'types-label', text: label }),
      el('div', { className: 'types-exts', text: exts }),
    ])
  );
  card.append(overlayHeader('Supported file types', close), el('div', { className: 'types-list' }, rows));
  document.body.append(overlay);
}

// ---- About ----
async function openAbout() {
  if (overlayOpen('about-overlay')) return;
  const close = () => removeOverlay(overlay);
  const { overlay, card } = createOverlay('about-overlay', 'about-card', { onBackdrop: close, onEscape: close });
  const version = el('span', { className: 'about-version' });
  const website = el('button', { type: 'button', className: 'about-link', text: new URL(WEBSITE_URL).hostname + ' ↗' });
  const terms = el('button', { type: 'button', className: 'about-link', text: 'Terms of Use →' });
  const licences = el('button', { type: 'button', className: 'about-link', text: 'Third-party licenses →' });
  website.addEventListener('click', () => openUrl(WEBSITE_URL));
  terms.addEventListener('click', openFullTerms);
  licences.addEventListener('click', showLicensesOverlay);
  card.append(
    el('div', { className: 'about-head' }, [
      el('img', { className: 'about-icon', src: 'app-icon.png', alt: '', width: '48', height: '48' }),
      el('div', { className: 'about-names' }, [
        el('div', { className: 'about-name-line' }, [el('span', { className: 'about-name', text: 'Marrowfind' }), version]),
        el('div', { className: 'about-tagline', text: 'Find anything. Share nothing.' }),
      ]),
    ]),
    el('hr', { className: 'about-rule' }),
    el('div', { className: 'about-links' }, [website, terms, licences]),
    el('div', { className: 'about-footer', text: 'Made for searching on your own device.' })
  );
  document.body.append(overlay);
  const v = await MF.appVersion();
  version.textContent = v ? 'v' + v : '';
}

// ---- feedback ----
async function sendFeedback() {
  let info;
  try {
    info = await MF.invoke('get_build_info');
  } catch (_) {
    await openUrl(FEEDBACK_URL);
    return;
  }
  if (info == null) return;
  const query = new URLSearchParams();
  for (const key of ['version', 'commit', 'os']) query.append(key, info[key] == null ? '' : String(info[key]));
  await openUrl(FEEDBACK_URL + '?' + query.toString());
}

// ---- licences ----
async function showLicensesOverlay() {
  if (overlayOpen('licenses-overlay')) return;
  const close = () => removeOverlay(overlay);
  const { overlay, card } = createOverlay('licenses-overlay', 'licenses-card', { onBackdrop: close, onEscape: close });
  const text = el('pre', { className: 'licenses-text', text: 'Loading…' });
  card.append(overlayHeader('Third-party licenses', close), text);
  document.body.append(overlay);
  let body = '';
  try {
    const reply = await MF.invoke('get_licenses');
    body = typeof reply === 'string' ? reply : '';
  } catch (_) {
    body = '';
  }
  text.textContent = body;
}
window.showLicensesOverlay = showLicensesOverlay;

// ---- terms ----
const FULL_TERMS = [
  [
    '1. Beta Software Disclaimer',
    'Marrowfind is beta software. Features may be incomplete, may change between versions and may contain defects. Use it with that in mind and keep your own backups of anything that matters to you.',
  ],
  [
    '2. Licence Grant & Restrictions',
    'You may install and use Marrowfind on devices you own or control for your own purposes. You may not resell it, remove its notices, or present it as your own work. Third-party components are used under their own licences, listed in the app.',
  ],
  [
    '3. Read-Only / Non-Destructive Operation',
    'Marrowfind only reads the files in the folders you choose. It never modifies, moves, renames, deletes or uploads them. Opening a file or showing it in its folder hands it to the programs of your desktop.',
  ],
  [
    '4. App Data & Index',
    'The search index, settings, models and logs are kept in the application data folder on your device and never leave it. The index may be reset between updates; it is rebuilt from your files and is not a backup of them.',
  ],
  [
    '5. Warranty Disclaimer & Limitation of Liability',
    'Marrowfind is provided "as is", without warranty of any kind. To the extent the law allows, its authors are not liable for any damage or loss arising from its use or from the inability to use it.',
  ],
];

function openFullTerms() {
  if (overlayOpen('eula-overlay')) return;
  const close = () => removeOverlay(overlay);
  const { overlay, card } = createOverlay('eula-overlay', 'terms-card', { onBackdrop: close, onEscape: close });
  const body = el(
    'div',
    { className: 'terms-body' },
    FULL_TERMS.map(([heading, text]) => el('section', null, [el('h3', { text: heading }), el('p', { text })]))
  );
  card.append(overlayHeader('Terms of Use', close), body);
  document.body.append(overlay);
}

async function checkTerms() {
  try {
    const status = await MF.invoke('get_eula_status');
    if (!status || status.accepted !== true || status.version !== EULA_VERSION) showTermsAcceptance();
  } catch (_) {
    // a failed check shows nothing
  } finally {
    TermsCheck.settle();
  }
}

function showTermsAcceptance() {
  if (overlayOpen('eula-accept-overlay')) return;
  const { overlay, card } = createOverlay('eula-accept-overlay', 'accept-card');
  const bullets = [
    'Your files are never modified, moved, or uploaded. The app reads them only to build a local search index on your device.',
    'The app is provided as-is. It may have bugs or change between versions.',
    'The local index may be reset between updates and is not a backup of your files.',
  ];
  const error = el('div', { className: 'accept-error', role: 'alert', hidden: '' });
  const decline = el('button', { type: 'button', className: 'btn btn-secondary', text: 'Decline' });
  const accept = el('button', { type: 'button', className: 'btn btn-primary', text: 'Accept' });
  const viewTerms = el('button', { type: 'button', className: 'link-btn', text: 'View full terms' });
  viewTerms.addEventListener('click', openFullTerms);
  decline.addEventListener('click', () => {
    Promise.resolve(MF.exitApp()).catch(() => {});
  });
  accept.addEventListener('click', async () => {
    accept.disabled = true;
    decline.disabled = true;
    error.hidden = true;
    try {
      await MF.invoke('accept_eula', { version: EULA_VERSION });
      removeOverlay(overlay);
    } catch (err) {
      error.textContent = errorText(err);
      error.hidden = false;
      accept.disabled = false;
      decline.disabled = false;
    }
  });
  card.append(
    el('h2', { className: 'accept-title', text: 'Before you start' }),
    el('p', { className: 'accept-lead', text: 'Marrowfind is beta software. By continuing you agree to the following:' }),
    el('ul', { className: 'accept-list' }, bullets.map((b) => el('li', { text: b }))),
    viewTerms,
    error,
    el('div', { className: 'accept-buttons' }, [decline, accept])
  );
  document.body.append(overlay);
}

// ---- binding ----
function bindHandlers() {
  if (window.__mfHandlersBound) return;
  window.__mfHandlersBound = true;

  const input = $('queryInput');
  const clear = $('clearBtn');
  input.addEventListener('input', () => {
    clear.hidden = input.value === '';
  });
  clear.addEventListener('click', () => {
    input.value = '';
    clear.hidden = true;
    input.focus();
  });

  $('findBtn').addEventListener('click', (e) => {
    e.preventDefault();
    if ($('findBtn').disabled) return;
    if (!$('queryInput').value.trim()) return;
    startSearch();
  });
  $('searchForm').addEventListener('submit', (e) => {
    e.preventDefault();
    if ($('findBtn').disabled) return;
    startSearch();
  });
  for (const radio of document.querySelectorAll('input[name="fileFilter"]')) {
    radio.addEventListener('change', () => {
      if (document.querySelector('.content').classList.contains('has-results') && $('queryInput').value.trim()) {
        startSearch();
      }
    });
  }
  $('closeResultsBtn').addEventListener('click', closeResults);

  $('minimizeBtn').addEventListener('click', () => windowAction('minimize'));
  $('fullscreenBtn').addEventListener('click', () => windowAction('fullscreen'));
  $('closeBtn').addEventListener('click', () => windowAction('close'));

  $('settingsBtn').addEventListener('click', openSettings);
  $('aboutBtn').addEventListener('click', openAbout);
  $('feedbackBtn').addEventListener('click', sendFeedback);
  $('emptyStateAddBtn').addEventListener('click', openSettings);
  $('emptyStateSupportedTypesBtn').addEventListener('click', openSupportedTypes);

  input.focus();
  setTimeout(() => {
    syncSettings();
  }, 0);
  checkTerms();
}

async function bindOcrWarning() {
  const wrap = $('ocrWarningWrap');
  const popover = $('ocrWarningPopover');
  $('ocrWarningBtn').addEventListener('click', (e) => {
    e.stopPropagation();
    popover.hidden = !popover.hidden;
  });
  document.addEventListener('click', (e) => {
    if (!popover.contains(e.target)) popover.hidden = true;
  });
  $('tesseractInstallLink').addEventListener('click', () => openUrl(TESSERACT_INSTALL_URL));
  if ((await checkTesseract()) === false) wrap.hidden = false;
}

function subscribeStatus() {
  if (!MF.available()) return;
  MF.listen('server:status', handleStatus).catch(() => {});
  MF.listen('indexing:progress', handleProgress).catch(() => {});
  MF.invoke('get_server_status')
    .then(handleStatus)
    .catch(() => {});
}

function onReady() {
  bindHandlers();
  if (!window.__mfStartupDone) {
    window.__mfStartupDone = true;
    bindOcrWarning();
    setTimeout(subscribeStatus, 0);
  }
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', onReady);
else onReady();
// The shell signals readiness once more after the document loaded; binding happens only once.
MF.listen('marrowfind://ready', bindHandlers).catch(() => {});

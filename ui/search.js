// The search: the query and the category pills, the result cards and their context menu.
//
// Text that comes from files or from the program (names, paths) is only ever set with textContent
// or attribute setters.
import { $, MF, baseName, el, errorText, extensionOf } from './utils.js';

const TOP_K = 20;
const IMAGE_EXTENSIONS = ['jpg', 'jpeg', 'png', 'gif', 'webp', 'bmp', 'tiff', 'svg'];
const DOCUMENT_EXTENSIONS = ['pdf', 'doc', 'docx', 'txt', 'rtf', 'odt', 'md', 'htm', 'html'];

let lastSearchQuery = '';

const isImagePath = (p) => IMAGE_EXTENSIONS.includes(extensionOf(p));
const isDocumentPath = (p) => DOCUMENT_EXTENSIONS.includes(extensionOf(p));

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

export async function startSearch() {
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
    // A service that went down meanwhile keeps Find unavailable.
    if ($('findBtn').classList.contains('status-error')) setFindButton(false, 'Unavailable');
    else setFindButton(true, 'Find');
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

export function closeResults() {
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

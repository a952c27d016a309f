// The monitored folders: the settings overlay, the empty state and the start-up settings sync.
import { $, MF, el, errorText, svgIcon } from './utils.js';
import { createOverlay, openSupportedTypes, overlayHeader, overlayOpen, removeOverlay } from './overlays.js';

const STORAGE_FOLDERS = 'monitoredFolders';
const STORAGE_LEVELS = 'analysisDetailLevels';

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

// ---- empty state ----
export function updateEmptyState(folders) {
  const empty = !Array.isArray(folders) || folders.length === 0;
  $('emptyState').hidden = !empty;
  document.querySelector('.search-area').hidden = empty;
  document.querySelector('.content').classList.toggle('is-empty', empty);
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

export async function openSettings() {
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
export async function syncSettings() {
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

// The start of the page: the platform class, context menu and Tab suppression, the window
// controls and the binding of the page's controls to the search, settings and overlays.
import { $, MF, TESSERACT_INSTALL_URL, checkTesseract, openUrl } from './utils.js';
import './model-management.js';
import { checkTerms, openAbout, openSupportedTypes, sendFeedback } from './overlays.js';
import { closeResults, startSearch } from './search.js';
import { openSettings, syncSettings } from './settings.js';
import { handleProgress, handleStatus, handleStatusReply } from './status.js';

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

// ---- binding ----
let handlersBound = false;
let startupDone = false;

function bindHandlers() {
  if (handlersBound) return;
  handlersBound = true;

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
    .then(handleStatusReply)
    .catch(() => {});
}

function onReady() {
  bindHandlers();
  if (!startupDone) {
    startupDone = true;
    bindOcrWarning();
    setTimeout(subscribeStatus, 0);
  }
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', onReady);
else onReady();
// The shell signals readiness once more after the document loaded; binding happens only once.
MF.listen('marrowfind://ready', bindHandlers).catch(() => {});

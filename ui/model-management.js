// Model set-up: on first start the page unpacks the model archives that ship with the program,
// shows each model's progress and then starts the back end.
import { MF, TESSERACT_INSTALL_URL, TermsCheck, checkTesseract, errorText, openUrl } from './utils.js';
import { showLicensesOverlay } from './overlays.js';

const ModelSetup = (() => {
  const MODAL_ID = 'model-download-modal';
  const ROLE_NAMES = { embedding: 'Search Model', vision: 'Image Model' };
  let pending = false; // a modal is shown or waiting to be shown

  function termsShown() {
    return document.getElementById('eula-accept-overlay') !== null;
  }

  // Resolves once the terms acceptance dialog is gone from the document.
  function waitForTerms() {
    if (!termsShown()) return Promise.resolve();
    return new Promise((resolve) => {
      const observer = new MutationObserver(() => {
        if (!termsShown()) {
          observer.disconnect();
          resolve();
        }
      });
      observer.observe(document.body, { childList: true });
    });
  }

  function setInert(modal, on) {
    for (const child of document.body.children) {
      if (child === modal) continue;
      if (on) {
        if (!child.inert) {
          child.inert = true;
          child.dataset.mfInert = '1';
        }
      } else if (child.dataset.mfInert) {
        child.inert = false;
        delete child.dataset.mfInert;
      }
    }
  }

  function node(tag, className, text) {
    const n = document.createElement(tag);
    if (className) n.className = className;
    if (text != null) n.textContent = text;
    return n;
  }

  async function show(missing) {
    if (pending || document.getElementById(MODAL_ID)) return;
    pending = true;
    await TermsCheck.done;
    await waitForTerms();

    const modal = node('div');
    modal.id = MODAL_ID;
    modal.setAttribute('role', 'dialog');
    modal.setAttribute('aria-modal', 'true');
    const card = node('div', 'model-card');
    card.append(node('h2', 'model-title', 'Setting Up Models'));

    const list = node('div', 'model-list');
    const roles = Array.from(new Set((missing || []).map(String))).sort();
    for (const role of roles) {
      const row = node('div', 'model-row');
      row.append(node('span', 'model-name', Object.hasOwn(ROLE_NAMES, role) ? ROLE_NAMES[role] : role));
      const status = node('span', 'model-status', 'Pending');
      status.id = 'status-' + role;
      row.append(status);
      list.append(row);
    }
    card.append(list);

    const notice = node('p', 'model-notice', 'Built with open-source software.');
    const licences = node('button', null, 'View licenses →');
    licences.type = 'button';
    licences.addEventListener('click', () => showLicensesOverlay());
    notice.append(licences);
    card.append(notice);

    const start = node('button', 'btn btn-primary model-start', 'Set Up Models');
    start.type = 'button';
    start.addEventListener('click', async () => {
      start.disabled = true;
      start.textContent = 'Setting up…';
      try {
        await MF.invoke('extract_all_models');
      } catch (err) {
        console.error('model set-up failed to start:', errorText(err));
        start.textContent = 'Failed — Restart App';
        start.classList.add('failed');
      }
    });
    card.append(start);
    modal.append(card);
    document.body.append(modal);
    setInert(modal, true);

    if ((await checkTesseract()) === false && document.body.contains(modal)) {
      const ocr = node('div', 'model-ocr');
      ocr.append(node('span', null, '⚠'), node('span', null, 'Install Tesseract to enable scanned PDF support'));
      const link = node('button', null, 'Install Tesseract →');
      link.type = 'button';
      link.addEventListener('click', () => openUrl(TESSERACT_INSTALL_URL));
      ocr.append(link);
      card.insertBefore(ocr, start);
    }
  }

  function onProgress(payload) {
    if (!payload || typeof payload.model_type !== 'string') return;
    const status = document.getElementById('status-' + payload.model_type);
    if (!status) return;
    if (payload.status === 'extracting') {
      status.textContent = 'Extracting…';
      status.style.color = 'var(--accent, #E07B2A)';
    } else if (payload.status === 'done') {
      status.textContent = '✓';
      status.style.color = '#16a34a';
    } else if (payload.status === 'error') {
      status.textContent = 'Failed — Restart App';
      status.style.color = '#ef4444';
      console.error('model set-up failed:', payload.message);
    }
  }

  function onComplete() {
    const modal = document.getElementById(MODAL_ID);
    if (modal) {
      setInert(modal, false);
      modal.remove();
      pending = false;
    }
    MF.invoke('initialize_backend').catch((err) => console.error('back-end start failed:', errorText(err)));
  }

  async function checkAtStart() {
    try {
      const status = await MF.invoke('check_models_status');
      const missing = Object.entries(status || {})
        .filter(([, s]) => s && s.exists === false)
        .map(([role]) => role);
      if (missing.length > 0) show(missing);
    } catch (err) {
      console.error('model check failed:', errorText(err));
    }
  }

  function init() {
    MF.listen('models-missing', (p) => show(p && Array.isArray(p.missing) ? p.missing : [])).catch(() => {});
    MF.listen('model-extract-progress', onProgress).catch(() => {});
    MF.listen('model-extract-complete', onComplete).catch(() => {});
    setTimeout(checkAtStart, 0);
  }

  return { init };
})();

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', ModelSetup.init);
else ModelSetup.init();

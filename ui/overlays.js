// The overlays: their shared frame, supported types, About, feedback, licences and terms.
//
// Text that comes from the program (versions, licences, error texts) is only ever set with
// textContent or attribute setters.
import readableTypes from './readable-types.js';
import { MF, TermsCheck, el, errorText, openUrl } from './utils.js';

const EULA_VERSION = '1.0';
const WEBSITE_URL = 'https://marrowfind.app';
const FEEDBACK_URL = WEBSITE_URL + '/feedback';

// ---- overlays: shared frame ----
export function overlayOpen(id) {
  return document.getElementById(id) !== null;
}

// Builds an overlay with a backdrop and a centred card; `options.onBackdrop` and `options.onEscape`
// close it when given.
export function createOverlay(id, cardClass, options) {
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

export function removeOverlay(overlay) {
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

export function overlayHeader(title, onClose) {
  return el('div', { className: 'overlay-header' }, [
    el('h2', { className: 'overlay-title', text: title }),
    el('button', { type: 'button', className: 'icon-close', title: 'Close', 'aria-label': 'Close', text: '✕', onclick: onClose }),
  ]);
}

// ---- supported types ----
// The rows come from the document service's own table of the types it reads (readable-types.js,
// built from that table), so that a type the service refuses is never offered.
function supportedTypeRows() {
  const categories = readableTypes && Array.isArray(readableTypes.categories) ? readableTypes.categories : [];
  return categories.map((c) => [
    String(c.label),
    (Array.isArray(c.types) ? c.types : []).map((t) => String(t.name)).join(', '),
  ]);
}

export function openSupportedTypes() {
  if (overlayOpen('supported-types-overlay')) return;
  const close = () => removeOverlay(overlay);
  const { overlay, card } = createOverlay('supported-types-overlay', 'types-card', { onBackdrop: close, onEscape: close });
  const rows = supportedTypeRows().map(([label, exts]) =>
    el('div', { className: 'types-row' }, [
      el('div', { className: 'types-label', text: label }),
      el('div', { className: 'types-exts', text: exts }),
    ])
  );
  card.append(overlayHeader('Supported file types', close), el('div', { className: 'types-list' }, rows));
  document.body.append(overlay);
}

// ---- About ----
export async function openAbout() {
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
export async function sendFeedback() {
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
export async function showLicensesOverlay() {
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

export async function checkTerms() {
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

// Shared helpers of the page: the bridge to the desktop program, two small desktop actions and
// small DOM helpers.
//
// Every call into the program goes through `MF` below, so the rest of the page never touches the
// shell's global object directly. When the page runs outside the shell (no global object), the
// calls reject and `MF.available()` is false.
export const MF = (() => {
  const shell = () => window.marrowfind || null;

  function available() {
    const s = shell();
    return !!(s && typeof s.invoke === 'function');
  }

  // Invokes the command `name` with the argument object `args`; resolves with its JSON reply,
  // rejects with the command's error text.
  function invoke(name, args) {
    if (!available()) return Promise.reject(new Error('bridge unavailable'));
    try {
      return Promise.resolve(shell().invoke(name, args || {}));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  // Subscribes `handler(payload)` to the event `name`; resolves with a function that unsubscribes.
  async function listen(name, handler) {
    const s = shell();
    if (!s || typeof s.listen !== 'function') return () => {};
    return s.listen(name, (event) => handler(event ? event.payload : undefined));
  }

  // The current window's operations (close, minimize, isFullscreen, setFullscreen), or null.
  function currentWindow() {
    const s = shell();
    return s && s.window ? s.window : null;
  }

  async function appVersion() {
    const s = shell();
    if (!s || !s.app || typeof s.app.version !== 'function') return '';
    try {
      const v = await s.app.version();
      return typeof v === 'string' ? v : '';
    } catch (_) {
      return '';
    }
  }

  // The asset-protocol URL under which the program serves the local file `path`.
  function assetUrl(path) {
    const s = shell();
    if (s && typeof s.assetUrl === 'function') return s.assetUrl(path);
    return 'asset://localhost/' + encodeURIComponent(path);
  }

  // Opens the native folder picker (several folders at once); resolves with the picked paths.
  async function pickFolders() {
    const s = shell();
    if (!s || !s.dialog || typeof s.dialog.open !== 'function') return [];
    const picked = await s.dialog.open({ directory: true, multiple: true });
    if (picked == null) return [];
    return (Array.isArray(picked) ? picked : [picked]).filter((p) => typeof p === 'string' && p !== '');
  }

  // Shows `text` in the native message dialog.
  async function showMessage(text) {
    const s = shell();
    if (s && s.dialog && typeof s.dialog.message === 'function') {
      try {
        await s.dialog.message(String(text), { title: 'Marrowfind', kind: 'error' });
        return;
      } catch (_) {
        // fall back to the page's alert below, which the shell also shows natively
      }
    }
    window.alert(String(text));
  }

  // Ends the application with exit code 0 (the terms' Decline).
  async function exitApp() {
    const s = shell();
    if (s && s.app && typeof s.app.exit === 'function') return s.app.exit(0);
    const w = currentWindow();
    if (w && typeof w.close === 'function') return w.close();
    return undefined;
  }

  return { available, invoke, listen, currentWindow, appVersion, assetUrl, pickFolders, showMessage, exitApp };
})();

// Settles once the start-up terms check has decided (and shown the acceptance dialog when it is
// needed), so that the model set-up can wait behind the dialog whichever reply comes first.
export const TermsCheck = (() => {
  let settle;
  const done = new Promise((resolve) => {
    settle = resolve;
  });
  return { done, settle: () => settle() };
})();

// The text of a rejection: commands reject with a plain string.
export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  try {
    return JSON.stringify(err);
  } catch (_) {
    return String(err);
  }
}

// Whether the OCR engine is installed: the reply of `check_tesseract`, or true when the bridge is
// missing, the reply is absent or the call fails.
export async function checkTesseract() {
  if (!MF.available()) return true;
  try {
    const reply = await MF.invoke('check_tesseract');
    return reply == null ? true : reply;
  } catch (_) {
    return true;
  }
}

// Opens `url` with the desktop's opener; every failure is ignored.
export async function openUrl(url) {
  try {
    await MF.invoke('open_url', { url });
  } catch (_) {
    // nothing to show
  }
}

export const TESSERACT_INSTALL_URL = 'https://tesseract-ocr.github.io/tessdoc/Installation.html';

// ---- small DOM helpers ----
export const $ = (id) => document.getElementById(id);

// Writes that touch the document only when they change it, so that a status or progress event
// that changes nothing costs no style, layout or paint.
export function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

export function setHidden(node, hidden) {
  if (node.hidden !== hidden) node.hidden = hidden;
}

export function setClass(node, name, on) {
  if (node.classList.contains(name) !== on) node.classList.toggle(name, on);
}

export function el(tag, props, children) {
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
export function svgIcon(paths, viewBox) {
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

export function extensionOf(path) {
  const name = baseName(String(path || ''));
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
}

export function baseName(path) {
  let name = String(path);
  name = name.slice(name.lastIndexOf('/') + 1);
  return name.slice(name.lastIndexOf('\\') + 1);
}

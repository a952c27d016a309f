// The script bridge between the page and the program, put into the top frame of every page
// before the page's own scripts run. It offers one global object, `window.marrowfind`:
//
//   marrowfind.invoke(command, args)       -> Promise: the command's JSON result; a failure rejects
//                                             with the error text (a string)
//   marrowfind.listen(event, handler)      -> Promise<unlisten()>; handler({event, payload})
//   marrowfind.emit(event, payload)        -> Promise: delivers the event to this page's listeners
//   marrowfind.assetUrl(path)              -> the asset URL that shows the local image file `path`
//   marrowfind.app.version()               -> Promise<"0.1.0-beta.1">
//   marrowfind.app.exit(code)              -> ends the program with `code`
//   marrowfind.dialog.message(text, {title, kind: "info" | "warning" | "error"}) -> Promise
//   marrowfind.dialog.open({directory, multiple, title}) -> Promise<null | path | [paths]>
//   marrowfind.window.close() / minimize() / startDragging() / isFullscreen() / setFullscreen(on)
//   marrowfind.tray.setTooltip(text) / setTitle(text) / setVisible(on)
//   marrowfind.webview.toggleDevtools()    (development mode only)
//
// The page's alert() shows a native message dialog. Pressing the primary mouse button on an
// element that itself carries the attribute `data-drag-region` moves the window. The event
// `marrowfind://ready` is sent to listeners once the document has loaded.
(() => {
  'use strict';
  if (window.marrowfind || window.top !== window || !location.href.startsWith('marrowfind://app/')) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.marrowfind;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  // Set by the shell for each window: only this frame's bridge knows it, so the shell can tell
  // the page's own messages from those of any other frame.
  const token = '__MARROWFIND_BRIDGE_TOKEN__';

  function call(kind, name, args) {
    let message;
    try {
      message = JSON.stringify({ kind, name, args: args === undefined ? {} : args, token });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post(message).then((text) => {
      const reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.error;
    }, (e) => { throw String(e && e.message ? e.message : e); });
  }
  const shell = (name, args) => call('shell', name, args);

  const listeners = new Map();  // event name -> Map(id -> handler)
  let nextListener = 1;

  function deliver(event, payload) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const handler of Array.from(handlers.values())) {
      try {
        handler({ event, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }
  Object.defineProperty(window, '__marrowfindDeliver', { value: deliver, enumerable: false, writable: false, configurable: false });

  const api = {
    invoke: (command, args) => call('command', String(command), args),
    listen(event, handler) {
      if (typeof handler !== 'function') return Promise.reject('listen: the handler is not a function');
      const name = String(event);
      const id = nextListener++;
      if (!listeners.has(name)) listeners.set(name, new Map());
      listeners.get(name).set(id, handler);
      return Promise.resolve(() => {
        const handlers = listeners.get(name);
        if (handlers) handlers.delete(id);
      });
    },
    emit(event, payload) {
      deliver(String(event), payload === undefined ? null : payload);
      return Promise.resolve();
    },
    assetUrl: (path) => 'asset://localhost/' + encodeURIComponent(String(path)),
    app: Object.freeze({
      version: () => shell('app:version'),
      exit: (code) => shell('app:exit', { code: code === undefined ? 0 : code }),
    }),
    dialog: Object.freeze({
      message: (text, options) => shell('dialog:message', Object.assign({}, options || {}, { message: String(text) })),
      open: (options) => shell('dialog:open', options || {}),
    }),
    window: Object.freeze({
      label: 'main',
      close: () => shell('window:close'),
      minimize: () => shell('window:minimize'),
      startDragging: () => shell('window:start_dragging'),
      isFullscreen: () => shell('window:is_fullscreen'),
      setFullscreen: (on) => shell('window:set_fullscreen', { fullscreen: !!on }),
    }),
    tray: Object.freeze({
      setTooltip: (text) => shell('tray:set_tooltip', { text: String(text) }),
      setTitle: (text) => shell('tray:set_title', { text: String(text) }),
      setVisible: (on) => shell('tray:set_visible', { visible: !!on }),
      setMenu: (menu) => shell('tray:set_menu', { menu }),
      setShowMenuOnLeftClick: (on) => shell('tray:set_show_menu_on_left_click', { show: !!on }),
    }),
    webview: Object.freeze({
      toggleDevtools: () => shell('webview:toggle_devtools'),
    }),
  };
  Object.defineProperty(window, 'marrowfind', { value: Object.freeze(api), enumerable: true, writable: false, configurable: false });

  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element) || !e.target.hasAttribute('data-drag-region')) return;
    e.preventDefault();
    shell('window:start_dragging').catch(() => {});
  });

  const ready = () => deliver('marrowfind://ready', null);
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', ready, { once: true });
  } else {
    setTimeout(ready, 0);
  }
})();

// A stand-in for the desktop program behind the page: the shell's global object with in-memory
// commands, recorded calls and events the test emits. The scenario comes as JSON in the page's
// location hash.
'use strict';
(() => {
  let config = {};
  try {
    config = JSON.parse(decodeURIComponent(location.hash.slice(1)) || '{}');
  } catch (_) {
    config = {};
  }
  if (!config.keepStorage) localStorage.clear();
  const state = {
    folders: (config.folders || []).slice(),
    eula: config.eulaAccepted === false ? { accepted: false, version: config.eulaVersion || null }
                                        : { accepted: true, version: config.eulaVersion || '1.0' },
    acceptRejects: config.acceptEulaRejects || 0,
    setFoldersRejects: (config.setFoldersRejects || []).slice(),
  };
  const fake = {
    config,
    calls: [],
    replies: [], // the name of each command whose reply has been handed to the page, in order
    messages: [],
    windowCalls: [],
    listeners: {},
    nextPick: null,
    exitCalls: 0,
    saveInFlight: 0,
    saveMaxInFlight: 0,
    emit(name, payload) {
      for (const cb of fake.listeners[name] || []) cb({ event: name, payload });
    },
    callsOf(name) {
      return fake.calls.filter((c) => c.name === name).map((c) => c.args);
    },
  };
  window.__fake = fake;
  window.alert = (text) => fake.messages.push(String(text));

  const delay = (ms) => new Promise((r) => setTimeout(r, ms));
  const settings = () => ({
    monitoredFolders: state.folders.slice(),
    analysisDetailLevels: { ocr_mode: 'auto' },
    eulaAcceptedVersion: state.eula.version,
    eulaAcceptedAt: null,
  });
  const nested = (folders) => {
    for (const a of folders) for (const b of folders) if (a !== b && b.startsWith(a.replace(/\/$/, '') + '/')) return [a, b];
    return null;
  };

  const commands = {
    get_settings: () => settings(),
    validate_folders: ({ folders }) => {
      const n = nested(folders);
      if (n) throw `Folder "${n[1]}" is inside "${n[0]}"; nested folders are not allowed`;
      return null;
    },
    set_monitored_folders: async ({ folders }) => {
      fake.saveInFlight += 1;
      fake.saveMaxInFlight = Math.max(fake.saveMaxInFlight, fake.saveInFlight);
      try {
        await delay(config.saveDelayMs || 0);
        const reject = state.setFoldersRejects.shift();
        if (reject) throw reject;
        state.folders = folders.slice();
        return settings();
      } finally {
        fake.saveInFlight -= 1;
      }
    },
    scan_directory: ({ dirPath }) => ({ directory: dirPath, total_on_disk: 0, enqueued: 0, skipped: 0, deleted: 0, errors: 0 }),
    get_eula_status: async () => {
      await delay(config.eulaDelayMs || 0);
      return { accepted: state.eula.accepted, version: state.eula.version };
    },
    accept_eula: ({ version }) => {
      if (state.acceptRejects > 0) {
        state.acceptRejects -= 1;
        throw 'Failed to save settings: disk full (os error 28)';
      }
      state.eula = { accepted: true, version };
      return null;
    },
    search_embeddings: ({ fileFilter }) => {
      const results = config.results || {};
      return results[fileFilter] || [];
    },
    check_models_status: () => {
      const out = {};
      for (const role of ['embedding', 'vision']) {
        out[role] = { exists: !(config.missing || []).includes(role), path: null, size: null };
      }
      return out;
    },
    extract_all_models: () => {
      if (config.extractReject) throw config.extractReject;
      return null;
    },
    initialize_backend: () => null,
    get_server_status: () => config.serverStatus || { state: 'idle' },
    check_tesseract: () => config.tesseract !== false,
    get_licenses: () => config.licenses || 'Example library <MIT>\nPermission is hereby granted.',
    get_build_info: () => ({ version: '0.1.0-beta.1', commit: 'abc123', os: 'Linux 6.1' }),
    is_dev_mode: () => false,
    open_path_default: () => null,
    show_in_folder: () => null,
    open_url: () => null,
    read_file_as_data_url: () =>
      'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAYAAADED76LAAAAaklEQVR4nBXKIRKDQAwAQN7ZN1Wj0Wg0GlXRiYqKOhV1H2j3xLrdnvfr9yFIikEz2Z5dIEiKQTP3FQ6BICkGzTxWOAWCpBg081zhEgiSYtDMa4VbIEiKQTPvFR6BICkGzXxW+AoESTFoJn+4u7lBdLxZbQAAAABJRU5ErkJggg==',
  };

  const win = {};
  for (const op of ['minimize', 'close', 'startDragging']) win[op] = async () => void fake.windowCalls.push(op);
  win.isFullscreen = async () => false;
  win.setFullscreen = async (on) => void fake.windowCalls.push('setFullscreen:' + on);

  const listen = async (name, cb) => {
    (fake.listeners[name] = fake.listeners[name] || []).push(cb);
    return () => {
      fake.listeners[name] = fake.listeners[name].filter((f) => f !== cb);
    };
  };
  window.marrowfind = {
    async invoke(name, args) {
      fake.calls.push({ name, args: JSON.parse(JSON.stringify(args || {})) });
      const body = commands[name];
      if (!body) throw `unknown command ${name}`;
      await delay(0);
      try {
        return await body(args || {});
      } finally {
        fake.replies.push(name);
      }
    },
    listen,
    emit: async (name, payload) => fake.emit(name, payload),
    assetUrl: (path) => 'asset://localhost/' + encodeURIComponent(path),
    app: {
      version: async () => '0.1.0-beta.1',
      exit: async () => void (fake.exitCalls += 1),
    },
    dialog: {
      open: async () => fake.nextPick,
      message: async (text) => void fake.messages.push(String(text)),
    },
    window: win,
  };
})();

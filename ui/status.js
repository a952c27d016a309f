// The status bar and the Find button's look: the document service's status and the indexing
// progress.
import { $, baseName, setClass, setHidden, setText } from './utils.js';

// ---- page state (in memory only) ----
const statusState = {
  barIdleTimer: null,
  busyTimer: null,
  idleTimer: null,
  lastNonIdle: null,
  received: false,
  pausedShown: false,
  // The last non-idle status is the program's `indexing` answer to get_server_status: the pipeline's
  // work, which no event of the service ends (see handleStatusReply).
  pipelineBusy: false,
};
// `shown`: the bar's label is the progress's own (it names the files in flight).
const progressState = { last: null, tickerIndex: 0, ticker: null, shown: false };

// ---- service status ----
function setBarBusy(label) {
  setClass($('statusBar'), 'error', false);
  setClass($('statusBar'), 'active', true);
  setHidden($('statusBarSpinner'), false);
  if (label != null) {
    setText($('statusBarLabel'), label);
    progressState.shown = false;
  }
}

function setBarIdle() {
  // Files waiting for room on a full disk keep their reason on the bar.
  const paused = pausedLabel(progressState.last);
  if (paused) {
    showPaused(paused);
    return;
  }
  // Files still in flight (one waiting for a late reply of the service among them) keep the bar
  // busy, whatever the service says.
  if (progressActive(progressState.last)) {
    setBarBusy(progressLabel(progressState.last));
    progressState.shown = true;
    return;
  }
  progressState.shown = false;
  setHidden($('statusBarSpinner'), true);
  setText($('statusBarLabel'), '');
  setClass($('statusBar'), 'active', false);
  setClass($('statusBar'), 'error', false);
}

// Why indexing waits, from a progress payload: the label, or null while it does not wait.
function pausedLabel(p) {
  if (!p || p.paused !== 'disk_full') return null;
  const waiting = Number(p.waiting) || 0;
  return 'Indexing paused: the data disk is full (' + waiting + (waiting === 1 ? ' file' : ' files') + ' waiting)';
}

function showPaused(label) {
  statusState.pausedShown = true;
  progressState.shown = false;
  setHidden($('statusBarSpinner'), true);
  setText($('statusBarLabel'), label);
  setClass($('statusBar'), 'error', false);
  setClass($('statusBar'), 'active', true);
}

// The document service is not running: the bar says why until another status arrives.
function reasonOf(status) {
  return status && typeof status.reason === 'string' && status.reason ? status.reason : 'unknown reason';
}

function setBarError(reason) {
  progressState.shown = false;
  setHidden($('statusBarSpinner'), true);
  setText($('statusBarLabel'), 'Search unavailable: ' + reason);
  setClass($('statusBar'), 'active', true);
  setClass($('statusBar'), 'error', true);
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
  // A state without a look of its own (indexing) leaves the button as it is, but "Loading" only
  // ever stands for a model that loads: the model has loaded once the service is on to another state.
  const row = table[state] || (btn.classList.contains('status-model-loading') ? table.idle : null);
  if (!row) return;
  for (const cls of ['status-searching', 'status-processing', 'status-model-loading', 'status-error']) {
    setClass(btn, cls, cls === row.cls);
  }
  const title = state === 'error' ? 'Search is unavailable: ' + reason : '';
  if (btn.title !== title) btn.title = title;
  if (btn.disabled !== !row.enabled) btn.disabled = !row.enabled;
  setText($('findBtnLabel'), row.label);
  setHidden($('findBtnSpinner'), !row.spinner);
}

function stateOf(status) {
  return status && typeof status.state === 'string' ? status.state : 'idle';
}

export function handleStatus(status) {
  statusState.pipelineBusy = false;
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
    setClass($('statusBar'), 'error', false);
    setText($('statusBarLabel'), '');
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

// The program's answer to get_server_status. It names the service's state, but for `indexing`,
// which it gives while the pipeline has work: files in flight (one waiting for the late reply of a
// service that went idle before the page listened among them) or queued. No event of the service
// ends that state, so it lasts until the progress shows nothing in flight.
export function handleStatusReply(status) {
  handleStatus(status);
  statusState.pipelineBusy = stateOf(status) === 'indexing';
}

// ---- indexing progress ----
// Whether the snapshot has files queued or in flight.
function progressActive(p) {
  if (!p) return false;
  const total = Number(p.total) || 0;
  const completed = (Number(p.done) || 0) + (Number(p.failed) || 0) + (Number(p.skipped) || 0);
  const inFlight = Number(p.in_flight) || 0;
  const queued = Number(p.queued) || 0;
  return !(total === 0 || (inFlight === 0 && queued === 0 && completed >= total));
}

// The bar's label for a service state that has one.
function statusLabel(state) {
  if (state === 'searching') return 'Searching…';
  if (state === 'model_loading') return 'Loading model…';
  return 'Indexing…';
}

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

export function handleProgress(p) {
  if (!p || typeof p !== 'object') return;
  progressState.last = p;
  // While the service cannot answer, its reason stays on the bar: files waiting for a new service
  // are no progress.
  if (statusState.lastNonIdle && stateOf(statusState.lastNonIdle) === 'error') {
    stopTicker();
    return;
  }
  // The work the program's answer told of is done, and the service has said nothing since: idle.
  if (statusState.pipelineBusy && !progressActive(p)) handleStatus({ state: 'idle' });
  const paused = pausedLabel(p);
  if (paused) {
    stopTicker();
    showPaused(paused);
    return;
  }
  if (statusState.pausedShown) {
    // Writes succeed again: the reason goes, and the bar follows the progress or the service.
    statusState.pausedShown = false;
    if (!statusState.lastNonIdle) setBarIdle();
  }
  if (!progressActive(p)) {
    stopTicker();
    if (progressState.shown) {
      // Nothing is in flight any more: no file stays named (it may be gone).
      progressState.shown = false;
      if (statusState.lastNonIdle) setBarBusy(statusLabel(stateOf(statusState.lastNonIdle)));
      else setBarIdle();
    }
    return;
  }
  setBarBusy(progressLabel(p));
  progressState.shown = true;
  const files = Array.isArray(p.in_flight_files) ? p.in_flight_files : [];
  if (!progressState.ticker && files.length > 1) {
    progressState.ticker = setInterval(() => {
      progressState.tickerIndex += 1;
      const last = progressState.last;
      if (last && Array.isArray(last.in_flight_files) && last.in_flight_files.length > 0) {
        setText($('statusBarLabel'), progressLabel(last));
      }
    }, 2000);
  }
}

'use strict';
// The page's loading into the state, the refresh loop and the start (see
// state.js for the page's parts).

// ---- loading into the state ---------------------------------------------

function loadStatus() {
  return api.status().then(function (s) {
    state.status = s;
    renderStatus();
  }).then(loadBroker);
}

function loadBroker() {
  return api.broker().then(function (b) {
    state.broker = b;
    renderBroker();
  });
}

// Only while the operator has the log view open.
function loadLog() {
  if (!$('bk-log-box').open) return Promise.resolve();
  return api.brokerLog().then(function (text) {
    state.log = text;
    renderLog();
  });
}

// force: fill the form even if the operator has changed it.
function loadConfig(force) {
  return api.config().then(function (config) {
    state.config = config;
    if (force || !state.settingsDirty) fillSettings();
  });
}

function fillSettings() {
  state.settingsDirty = false;
  renderSettings();
}

function loadUsers() {
  return Promise.all([api.users(), api.access()]).then(function (r) {
    state.access = r[1];
    showUsers(r[0]);
  });
}

function showUsers(list) {
  state.users = list;
  renderUsers();
}

// force: fill the form even if the operator has changed it.
function loadBridge(force) {
  return api.bridge().then(function (b) {
    state.bridge = b;
    var fill = force || !state.bridgeDirty;
    if (fill) state.bridgeDirty = false;
    renderBridge(fill);
  });
}

function findUser(list, name) {
  for (var i = 0; i < list.length; i++) if (list[i].name === name) return list[i];
  return null;
}

// ---- refresh loop -------------------------------------------------------

// afterAction: reload everything at once, after the refresh under way (if
// any) has finished, since that one may predate the action.
function refresh(afterAction) {
  if (state.refreshing) {
    return afterAction ? state.refreshing.then(function () { return refresh(true); }) : state.refreshing;
  }
  var settingsBusy = document.activeElement && $('f-settings').contains(document.activeElement);
  var jobs = [loadStatus(), loadLog()];
  if (afterAction || !state.config || (!state.settingsDirty && !settingsBusy)) jobs.push(loadConfig(false));
  if (afterAction || !state.users) jobs.push(loadUsers());
  jobs.push(loadBridge(false));
  jobs.push(loadTls(false));
  state.refreshing = Promise.all(jobs).catch(function (err) {
    renderOffline();
    // An action's own failure message stays in place.
    if (!(afterAction && isShowingFailure())) {
      fail(err);
      state.msgFromRefresh = true;
    }
    return false;
  }).then(function (ok) {
    state.refreshing = null;
    if (ok !== false && state.msgFromRefresh) $('msg').hidden = true;
  });
  return state.refreshing;
}

function schedule() {
  clearInterval(state.timer);
  state.timer = null;
  if (document.visibilityState === 'visible') {
    state.timer = setInterval(function () { if (!state.busy) refresh(false); }, REFRESH_MS);
  }
}

function init() {
  renderHints();
  $('btn-start').addEventListener('click', startBroker);
  $('btn-stop').addEventListener('click', stopBroker);
  $('btn-save').addEventListener('click', saveConfig);
  $('btn-restart').addEventListener('click', restartBroker);
  $('msg-close').addEventListener('click', function () { $('msg').hidden = true; });
  $('f-settings').addEventListener('submit', applySettings);
  $('f-settings').addEventListener('input', function () { state.settingsDirty = true; });
  $('btn-revert').addEventListener('click', function () {
    if (state.config) fillSettings();
  });
  $('f-logs').addEventListener('submit', applyLevels);
  PAGE.levels.forEach(function (key) {
    $(key).addEventListener('change', function () { state.levelsDirty[key] = true; });
  });
  $('f-adduser').addEventListener('submit', addUser);
  $('access-editor').addEventListener('submit', saveAccess);
  $('access-cancel').addEventListener('click', closeAccess);
  $('anon-edit').addEventListener('click', function () { openAccess(''); });
  $('access-full').addEventListener('click', function () { $('access-rules').value = FULL_ACCESS; });
  $('bk-log-box').addEventListener('toggle', function () { loadLog().catch(fail); });
  $('f-bridge').addEventListener('submit', applyBridge);
  $('f-bridge').addEventListener('input', function () { state.bridgeDirty = true; });
  $('ul-bridge-ca').addEventListener('click', function () { $('file-bridge-ca').click(); });
  $('file-bridge-ca').addEventListener('change', function () { uploadBridgeCa($('file-bridge-ca')); });
  initTls();
  Object.keys(PAGE.files).forEach(function (kind) {
    var input = $('file-' + kind);
    $('dl-' + kind).addEventListener('click', function () { download(kind); });
    $('ul-' + kind).addEventListener('click', function () { input.click(); });
    input.addEventListener('change', function () { upload(kind, input); });
  });
  document.addEventListener('visibilitychange', function () {
    if (document.visibilityState === 'visible') refresh(false);
    schedule();
  });
  refresh(false);
  schedule();
}

init();

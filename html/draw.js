'use strict';
// The page's drawing: `render*` draws from `state`; the message box and the
// marks on fields (see state.js for the page's parts).

// ---- drawing ------------------------------------------------------------

function mb(kb) {
  if (kb >= 10 * 1024 * 1024) return (kb / 1024 / 1024).toFixed(1) + ' GB';
  return (kb / 1024).toFixed(kb >= 1024 * 100 ? 0 : 1) + ' MB';
}

function renderHints() {
  PAGE.settings.forEach(function (f) {
    $(f.key + '-hint').textContent = f.min + (f.minMeans ? ' (' + f.minMeans + ')' : '') + ' to ' + f.max;
  });
}

function renderStatus() {
  var s = state.status;
  var pill = $('pill');
  pill.textContent = s.running ? 'Broker running' : 'Broker stopped';
  pill.className = 'pill ' + (s.running ? 'pill-running' : 'pill-stopped');
  var st = $('st-broker');
  st.textContent = s.running ? 'Running' : 'Stopped';
  st.className = s.running ? 'state-running' : 'state-stopped';
  $('sn').textContent = s.sn || '–';
  $('st-sn').textContent = s.sn || '–';
  if (s.total > 0) {
    var used = Math.max(0, Math.min(1, (s.total - s.avail) / s.total));
    var bar = $('mem-bar');
    bar.style.width = (used * 100).toFixed(1) + '%';
    bar.className = used > 0.85 ? 'high' : '';
    $('mem-used').textContent = 'In use: ' + mb(s.total - s.avail) + ' of ' + mb(s.total) +
      ' (' + Math.round(used * 100) + ' %)';
    $('mem-total').textContent = mb(s.total);
    $('mem-free').textContent = mb(s.free);
    $('mem-avail').textContent = mb(s.avail);
  } else {
    $('mem-used').textContent = 'Memory figures are not available.';
  }
  $('banner-save').hidden = !s.save;
  $('banner-restart').hidden = !s.restart;
  renderLevels();
  renderButtons();
}

function duration(seconds) {
  if (seconds < 60) return seconds + ' s';
  if (seconds < 3600) return Math.floor(seconds / 60) + ' min ' + (seconds % 60) + ' s';
  if (seconds < 86400) return Math.floor(seconds / 3600) + ' h ' + Math.floor(seconds % 3600 / 60) + ' min';
  return Math.floor(seconds / 86400) + ' d ' + Math.floor(seconds % 86400 / 3600) + ' h';
}

function renderBroker() {
  var b = state.broker;
  var st = $('bk-state');
  if (b.state === 'running') {
    st.textContent = 'Running';
    st.className = 'state-running';
  } else if (b.state === 'waiting') {
    st.textContent = 'Failing, next start in ' + Math.ceil(b.nextStartMs / 1000) + ' s';
    st.className = 'state-stopped';
  } else {
    st.textContent = 'Stopped';
    st.className = 'state-stopped';
  }
  $('bk-uptime').textContent = b.state === 'running' ? duration(b.uptime) : '–';
  $('bk-connections').textContent = b.state === 'running' ? String(b.connections) : '–';
  $('bk-starts').textContent = String(b.starts);
  $('bk-last-exit').textContent = b.lastExit || '–';
  $('bk-rss').textContent = b.state === 'running' ? mb(b.rssKb) : '–';
  $('bk-rollback').hidden = !b.rolledBack;
  var said = b.error.replace(/^Error: /, '') + (b.errorAt ? ' (' + localTime(b.errorAt) + ')' : '');
  $('bk-rollback-reason').textContent = b.error ? said : 'none given';
  var err = $('bk-error');
  err.hidden = b.rolledBack || !b.error;
  err.textContent = b.error ? 'Broker error: ' + said : '';
  // The header follows the broker itself: a supervisor retrying is not a running broker.
  if (b.state === 'waiting') {
    var pill = $('pill');
    pill.textContent = 'Broker failing';
    pill.className = 'pill pill-stopped';
  }
}

function renderLog() {
  var pre = $('bk-log');
  var atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
  pre.textContent = state.log
    ? state.log.replace(/\r\n/g, '\n').replace(/^(\d{9,11}): /gm, function (all, epoch) { return localTime(Number(epoch)) + ': '; })
    : 'The broker has written nothing yet.';
  if (atEnd) pre.scrollTop = pre.scrollHeight;
}

// The broker writes epoch seconds; the operator reads the browser's local
// date and time.
function localTime(epoch) {
  var d = new Date(epoch * 1000);
  function two(n) { return (n < 10 ? '0' : '') + n; }
  return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + ' ' +
    two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
}

// A bridge line "<epoch>: <text>" as the operator should read it: when, and
// what it means. A central broker that is down or unreachable makes the
// broker speak of broken pipes and protocol errors.
function bridgeProblem(b) {
  var m = /^(\d{9,11}): (.*)$/.exec(b.lastError);
  var when = m ? localTime(Number(m[1])) : '';
  var text = m ? m[2] : b.lastError;
  var unreachable = /^Error creating bridge: |Protocol error|Broken pipe|Connection refused|Connection reset|No route to host|timed out/i;
  var said = unreachable.test(text) && !/not authori[sz]ed/i.test(text)
    ? 'The central broker at ' + b.address + ':' + b.port + ' cannot be reached (the broker said: ' + text + ')'
    : 'The broker reported: ' + text;
  return (when ? when + ': ' : '') + said;
}

function renderBridgePill() {
  var b = state.bridge;
  var pill = $('pill-bridge');
  if (!b.enabled) {
    pill.textContent = 'Bridge off';
    pill.className = 'pill pill-unknown';
  } else if (b.connected) {
    pill.textContent = 'Bridge connected';
    pill.className = 'pill pill-running';
  } else {
    pill.textContent = 'Bridge not connected';
    pill.className = 'pill pill-stopped';
  }
}

function renderOffline() {
  var pill = $('pill');
  pill.textContent = 'No connection';
  pill.className = 'pill pill-unknown';
  $('pill-bridge').textContent = 'Bridge: –';
  $('pill-bridge').className = 'pill pill-unknown';
}

// While an action runs every button is locked; otherwise Start and Stop
// follow the broker's state.
function renderButtons() {
  each('main button:not(.msg-close)', function (b) { b.disabled = state.busy; });
  if (!state.status || state.busy) return;
  $('btn-start').disabled = state.status.running;
  $('btn-stop').disabled = !state.status.running;
}

// The settings form, filled from the last settings answer.
function renderSettings() {
  var config = state.config;
  PAGE.settings.forEach(function (f) {
    $(f.key).value = config[f.key];
    markField(f.key, '');
  });
  PAGE.flags.forEach(function (f) { $(f.key).checked = config[f.key] === 'true'; });
}

// The bridge form from the last bridge answer; the link line always.
function renderBridge(fillForm) {
  var b = state.bridge;
  var link = $('bridge-link');
  if (!b.enabled) link.textContent = 'Off: nothing is forwarded.';
  else if (b.connected) link.textContent = 'Connected to ' + b.address + ':' + b.port + (b.since ? ' since ' + b.since : '') + '.';
  else link.textContent = 'Not connected to ' + b.address + ':' + b.port + '.';
  link.className = b.enabled ? (b.connected ? 'state-running' : 'state-stopped') : 'muted';
  $('bridge-error').hidden = !b.enabled || !b.lastError;
  $('bridge-error').textContent = b.lastError ? bridgeProblem(b) : '';
  $('bridge-ca-state').textContent = b.caUploaded
    ? 'A CA certificate is uploaded' + (b.tls && b.ca === 'uploaded' ? ' and in use.' : ', but the link does not check against it.')
    : 'No CA certificate is uploaded' + (b.tls && b.ca === 'uploaded' ? ': upload one before the link can start.' : '.');
  renderBridgePill();
  if (fillForm) fillSection(PAGE.bridge, b);
}

// Fills a section's form (PAGE.bridge, PAGE.tls) from its settings as
// readSettings gives them, and clears the marks on its fields.
function fillSection(settings, values) {
  settings.forEach(function (s) {
    var input = s.input;
    var value = values[s.field];
    if (input.type === 'checkbox') {
      input.checked = value;
    } else if ('secret' in input.dataset) {
      input.value = '';
      input.placeholder = value ? 'unchanged' : 'none';
    } else if ('default' in input.dataset) {
      var byDefault = values[s.field + 'Default'];
      input.value = byDefault ? '' : value;
      input.placeholder = byDefault ? value + ' (default)' : '';
    } else {
      input.value = value;
    }
    if ($(s.key + '-err')) markField(s.key, '');
  });
}

function renderLevels() {
  PAGE.levels.forEach(function (key) {
    if (!state.levelsDirty[key]) setSelect($(key), state.status[key]);
  });
}

function setSelect(sel, value) {
  if (value === null || value === undefined) return;
  var found = false;
  for (var i = 0; i < sel.options.length; i++) if (sel.options[i].value === value) found = true;
  // Levels above 5 can be stored through the control interface; show them as they are.
  if (!found) {
    var opt = document.createElement('option');
    opt.value = value;
    opt.textContent = value;
    sel.appendChild(opt);
  }
  sel.value = value;
}

function renderUsers() {
  var list = state.users;
  var body = $('users-body');
  // The one editor moves to the row it edits.
  $('access-home').appendChild($('access-editor'));
  body.textContent = '';
  list.forEach(function (u) {
    var tr = document.createElement('tr');
    var td = document.createElement('td');
    td.className = 'name';
    td.textContent = u.name;
    tr.appendChild(td);
    var topics = document.createElement('td');
    topics.className = 'topics';
    topics.textContent = accessSummary(state.access && state.access.accounts[u.name]);
    tr.appendChild(topics);
    var ops = document.createElement('td');
    ops.className = 'ops';
    ops.appendChild(smallButton('Topics', 'Edit the topics of ' + u.name, function () { openAccess(u.name); }));
    ops.appendChild(smallButton('Password', 'Change the password of ' + u.name, function () { changePassword(u.name); }));
    var del = smallButton('Delete', 'Delete ' + u.name, function () { deleteUser(u.name); });
    del.className += ' btn-danger';
    ops.appendChild(del);
    tr.appendChild(ops);
    body.appendChild(tr);
    if (state.accessEditing === u.name) {
      var cell = body.insertRow().insertCell();
      cell.colSpan = 3;
      cell.appendChild($('access-editor'));
    }
  });
  renderAnonymousAccess();
  $('users-default-note').hidden = !findUser(list, 'axis_mqtt_default');
  $('users-caption').textContent = list.length === 0
    ? 'No accounts. Clients can only connect if anonymous clients are allowed.'
    : list.length + (list.length === 1 ? ' account' : ' accounts');
}

function renderAnonymousAccess() {
  $('anon-topics').textContent = accessSummary(state.access && state.access.anonymous);
  if (state.accessEditing === '') $('anon-access').appendChild($('access-editor'));
  $('access-editor').hidden = state.accessEditing === null;
}

function smallButton(text, label, fn) {
  var b = document.createElement('button');
  b.type = 'button';
  b.className = 'btn btn-small';
  b.textContent = text;
  b.setAttribute('aria-label', label);
  b.disabled = state.busy;
  b.addEventListener('click', fn);
  return b;
}

function markField(id, problem) {
  var input = $(id);
  $(id + '-err').textContent = problem;
  if (problem) input.setAttribute('aria-invalid', 'true');
  else input.removeAttribute('aria-invalid');
}

function say(kind, text, detail) {
  state.msgFromRefresh = false;
  var box = $('msg');
  box.className = 'msg ' + kind;
  $('msg-text').textContent = text;
  var pre = $('msg-detail');
  pre.textContent = detail || '';
  pre.hidden = !detail;
  box.hidden = false;
}

function fail(err) {
  if (err instanceof Problem) {
    say('bad', err.text, err.detail ? 'Answer: ' + err.detail : '');
  } else {
    say('bad', 'Something went wrong in the page: ' + err);
  }
}

function isShowingFailure() {
  return !$('msg').hidden && $('msg').className.indexOf('bad') >= 0;
}

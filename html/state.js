'use strict';
// Control panel of the broker daemon: what the markup declares (labels,
// ranges, file names, the upload limit: written once, in index.html) and one
// `state` object with everything the page knows.
//
// The page's scripts are plain scripts sharing the page's one namespace,
// loaded in this order: state.js, requests.js (`api.*`, which sends commands
// and returns the daemon's answers as data), draw.js (`render*`, which draws
// from the state), actions.js (the operator's actions), bridge.js and tls.js
// (those of the bridge and TLS sections) and app.js (loading, the refresh loop
// and the start). Every request goes to control.cgi beside this page; each
// query pair is one command and the answers come back concatenated in the
// order of the pairs. Text from the daemon is only ever inserted with
// textContent.

var CONTROL = 'control.cgi';
var REFRESH_MS = 5000;
var DATA_PREFIX = 'data:text/plain;base64,';
// Control keys of the files that can be backed up and restored.
var FILE_KEYS = {
  config: { download: 'downloadConfigBase64', upload: 'uploadConfigBase64' },
  users: { download: 'downloadUsersBase64', upload: 'uploadUsersBase64' }
};

function $(id) { return document.getElementById(id); }

function each(selector, fn) {
  return Array.prototype.map.call(document.querySelectorAll(selector), fn);
}

// ---- what the markup declares -------------------------------------------

// The name of a field as messages use it: its label without the unit in
// brackets and without the check box itself.
function labelText(input) {
  var label = document.querySelector('label[for="' + input.id + '"]') || input.closest('label');
  var copy = label.cloneNode(true);
  Array.prototype.forEach.call(copy.querySelectorAll('.unit, input'), function (n) { n.remove(); });
  return copy.textContent.trim();
}

// The settings of a section's form (the bridge's, the TLS listener's): each
// field's id is its control key and its element in the section's answer, and
// its data-field names it for the scripts (see the markup's comment).
// [{key, field, input}]
function formSettings(formId) {
  return each('#' + formId + ' [data-field]', function (input) {
    return { key: input.id, field: input.dataset.field, input: input };
  });
}

// The setting of a section that the scripts call `field`.
function settingOf(settings, field) {
  for (var i = 0; i < settings.length; i++) if (settings[i].field === field) return settings[i];
  return null;
}

// The setting of a section whose input carries the data attribute `flag`.
function settingWith(settings, flag) {
  for (var i = 0; i < settings.length; i++) if (flag in settings[i].input.dataset) return settings[i];
  return null;
}

function readPage() {
  var files = {};
  each('.file-row[data-file]', function (row) {
    var kind = row.dataset.file;
    files[kind] = {
      download: FILE_KEYS[kind].download,
      upload: FILE_KEYS[kind].upload,
      name: row.querySelector('.file-name').textContent,
      what: row.dataset.what
    };
  });
  return {
    // Numeric settings: [{key, label, min, max, minMeans}]
    settings: each('#f-settings input[data-min]', function (input) {
      return {
        key: input.id,
        label: labelText(input),
        min: Number(input.dataset.min),
        max: Number(input.dataset.max),
        minMeans: input.dataset.minMeans
      };
    }),
    // On/off settings: [{key, label}]
    flags: each('#f-settings input[type=checkbox]', function (input) {
      return { key: input.id, label: labelText(input) };
    }),
    // The bridge's and the TLS listener's settings (see formSettings).
    bridge: formSettings('f-bridge'),
    tls: formSettings('f-tls'),
    // Log level keys, one select each.
    levels: each('#f-logs select', function (sel) { return sel.id; }),
    // kind → {download, upload, name, what}
    files: files,
    // The daemon's own upload read limit; a longer body would be cut.
    bodyLimit: Number(document.querySelector('[data-body-limit]').dataset.bodyLimit)
  };
}

var PAGE = readPage();

// ---- state --------------------------------------------------------------

// Everything the page knows. The message box is the one exception: the
// operator can dismiss it, so whether it shows is read from the page itself.
var state = {
  // Last status answer: {running, sn, total, free, avail, restart, save,
  // and one entry per log level key}; null until the first one arrives.
  status: null,
  // Last settings answer: key → text, for every setting and flag.
  config: null,
  // Last account list: [{name, entry}].
  users: null,
  // Topic rules: {anonymous: [line], accounts: {name: [line]}}; the editor
  // open: an account, '' for anonymous clients, null for none.
  access: null,
  accessEditing: null,
  // Last broker health answer: {state, pid, uptime, starts, lastExit,
  // nextStartMs, connections, rssKb, rolledBack, error}; null until loaded.
  broker: null,
  // Last broker log text, loaded while the log view is open.
  log: null,
  // Last bridge answer (see api.bridge); null until the first one arrives.
  bridge: null,
  // The operator has changed the bridge form since it was filled.
  bridgeDirty: false,
  // Last TLS answer (see loadTls), and whether its form was changed since.
  tls: null,
  tlsDirty: false,
  // The operator has changed the settings form since it was filled.
  settingsDirty: false,
  // Level key → true once the operator has picked a level not yet sent.
  levelsDirty: {},
  // An operator action is under way; the buttons are locked meanwhile.
  busy: false,
  // The refresh under way (a promise), and the timer of the next ones.
  refreshing: null,
  timer: null,
  // The message shown reports a failed background refresh, so the next
  // good refresh can take it away.
  msgFromRefresh: false
};

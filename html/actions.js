'use strict';
// The operator's actions: each checks what the page can know, sends its
// commands through `api` and reports the daemon's answer (see state.js for
// the page's parts).

// ---- operator actions ---------------------------------------------------

// Runs one operator action with the buttons locked, reports any failure, and
// refreshes the state shown afterwards whatever happened.
function action(fn) {
  if (state.busy) return Promise.resolve();
  state.busy = true;
  renderButtons();
  return Promise.resolve().then(fn).catch(fail).then(function () {
    state.busy = false;
    renderButtons();
    return refresh(true);
  });
}

function rangeProblem(f, text) {
  var t = text.trim();
  var range = 'Must be a whole number from ' + f.min + ' to ' + f.max;
  if (!/^-?\d+$/.test(t)) return range + '; "' + text + '" is not one.';
  var n = Number(t);
  if (n < f.min || n > f.max) return range + '; ' + t + ' is ' + (n < f.min ? 'too small.' : 'too large.');
  return '';
}

// The range an input's markup declares (data-min, data-max), for rangeProblem.
function markupRange(input) {
  return { min: Number(input.dataset.min), max: Number(input.dataset.max) };
}

function labelOf(key) {
  var all = PAGE.settings.concat(PAGE.flags);
  for (var i = 0; i < all.length; i++) if (all[i].key === key) return all[i].label;
  return key;
}

// What became of a saved change, from the daemon's flags: the running broker
// took it by a reload, or it waits for a restart.
function changeOutcome(key, applied) {
  if (!state.status || !state.status.running) return 'used when the broker starts';
  return applied.reload[key] === true && !applied.restart ? 'in force now' : 'needs a restart';
}

function applySettings(ev) {
  ev.preventDefault();
  var config = state.config;
  if (!config) return say('bad', 'The current settings have not been loaded yet; nothing was sent.');
  var pairs = [];
  var firstBad = null;
  PAGE.settings.forEach(function (f) {
    var text = $(f.key).value.trim();
    var problem = '';
    if (text !== config[f.key]) {
      problem = rangeProblem(f, text);
      if (!problem && Number(text) !== Number(config[f.key])) pairs.push([f.key, Number(text)]);
    }
    markField(f.key, problem);
    if (problem && !firstBad) firstBad = f;
  });
  if (firstBad) {
    $(firstBad.key).focus();
    say('bad', 'Nothing was sent. ' + firstBad.label + ': ' + $(firstBad.key + '-err').textContent);
    return;
  }
  PAGE.flags.forEach(function (f) {
    var on = $(f.key).checked;
    if (on !== (config[f.key] === 'true')) {
      // The markup says when the key takes other words than true and false.
      var words = $(f.key).dataset;
      pairs.push([f.key, on ? (words.on || 'true') : (words.off || 'false')]);
    }
  });
  if (!pairs.length) {
    say('ok', 'No setting was changed; nothing to apply.');
    return;
  }
  action(function () {
    return api.setSettings(pairs).then(function (r) {
      var refused = [];
      pairs.forEach(function (p, i) {
        if (r.answers[i] !== 'OK') refused.push(labelOf(p[0]) + ' (' + p[1] + ')');
      });
      state.settingsDirty = false;
      if (refused.length) {
        say('bad', 'The daemon refused: ' + refused.join(', ') + '. ' +
          (r.saved ? 'The other changes were saved.' : 'The configuration file could not be written.'), r.text);
      } else if (!r.saved) {
        say('bad', 'The settings were changed but the configuration file could not be written.', r.text);
      } else {
        return api.applied().then(function (applied) {
          say('ok', 'Settings applied and saved. ' + pairs.map(function (p) {
            return labelOf(p[0]) + ': ' + changeOutcome(p[0], applied) + '.';
          }).join(' '));
          return loadConfig(true);
        });
      }
      return loadConfig(true);
    });
  });
}

function applyLevels(ev) {
  ev.preventDefault();
  if (!state.status) return say('bad', 'The current levels have not been loaded yet; nothing was sent.');
  var pairs = [];
  PAGE.levels.forEach(function (key) {
    var v = $(key).value;
    if (v !== state.status[key]) pairs.push([key, v]);
  });
  if (!pairs.length) return say('ok', 'The log levels are unchanged; nothing to apply.');
  action(function () {
    return api.setLevels(pairs).then(function (r) {
      // Whatever it answered, the next status shows the levels the daemon holds.
      state.levelsDirty = {};
      if (!r.echoed) throw unexpected('to the log level change', r.text);
      var broker = pairs.some(function (p) { return p[0] === 'MOSQUITTO_DEBUG_LEVEL'; });
      if (!broker) return say('ok', 'Log levels set and saved.');
      return api.applied().then(function (applied) {
        say('ok', 'Log levels set and saved. The broker\'s level: ' + changeOutcome('MOSQUITTO_DEBUG_LEVEL', applied) + '.');
      });
    });
  });
}

// The editor's "All topics". The rules themselves are the daemon's to check:
// it answers a refused list with the reason.
var FULL_ACCESS = 'readwrite #\nread $SYS/#';

function accessSummary(rules) {
  if (!rules) return '';
  if (!rules.length) return 'No access';
  if (rules.join('\n') === FULL_ACCESS) return 'All topics';
  return rules[0] + (rules.length > 1 ? ' (+' + (rules.length - 1) + ' more)' : '');
}

function passwordProblem(p1, p2) {
  if (!p1) return 'Enter a password.';
  if (/[\x00-\x1f\x7f]/.test(p1)) return 'A password may not contain control characters.';
  if (p1 !== p2) return 'The two passwords differ.';
  return '';
}

function addUser(ev) {
  ev.preventDefault();
  var name = $('nu-name').value;
  var p1 = $('nu-pass').value;
  var p2 = $('nu-pass2').value;
  var nameErr = name ? '' : 'Enter a name.';
  if (!nameErr && state.users && findUser(state.users, name)) nameErr = 'This account exists already; use its Password button.';
  var passErr = p1 ? (/[\x00-\x1f\x7f]/.test(p1) ? 'A password may not contain control characters.' : '') : 'Enter a password.';
  var againErr = !passErr && p1 !== p2 ? 'The two passwords differ.' : '';
  markField('nu-name', nameErr);
  markField('nu-pass', passErr);
  markField('nu-pass2', againErr);
  var problem = nameErr || passErr || againErr;
  if (problem) {
    $(nameErr ? 'nu-name' : passErr ? 'nu-pass' : 'nu-pass2').focus();
    say('bad', 'Nothing was sent. ' + problem);
    return;
  }
  action(function () {
    // Which names the broker can keep is the daemon's rule: it says why it
    // refuses one, before the password goes anywhere.
    return api.checkUserName(name).then(function (refused) {
      if (refused) {
        markField('nu-name', 'The daemon refuses ' + refused + '.');
        $('nu-name').focus();
        throw new Problem('The account "' + name + '" was not added: the daemon refuses ' + refused + '.');
      }
      return api.addUser(name, p1);
    }).then(function (list) {
      showUsers(list);
      if (!findUser(list, name)) {
        throw new Problem('The account "' + name + '" was not added: the daemon\'s list does not show it.');
      }
      $('f-adduser').reset();
      say('ok', 'Account "' + name + '" added. It is in force now: it can log in at once.');
    });
  });
}

function changePassword(name) {
  ask({
    title: 'Change password',
    text: 'New password for the account "' + name + '".',
    ok: 'Change password',
    passwords: true
  }).then(function (p1) {
    if (p1 === null) return;
    action(function () {
      var before = findUser(state.users || [], name);
      return api.passUser(name, p1).then(function (list) {
        showUsers(list);
        var after = findUser(list, name);
        if (!after || (before && before.entry === after.entry)) {
          throw new Problem('The password of "' + name + '" was not changed: its entry in the daemon\'s list is unchanged.');
        }
        say('ok', 'Password of "' + name + '" changed. The new password is in force now.');
      });
    });
  });
}

// name: an account, or '' for anonymous clients.
function openAccess(name) {
  if (!state.access || !state.users) return;
  state.accessEditing = name;
  $('access-title').textContent = name === '' ? 'Topics of anonymous clients' : 'Topics of "' + name + '"';
  $('access-rules').value = ((name === '' ? state.access.anonymous : state.access.accounts[name]) || []).join('\n');
  markField('access-rules', '');
  renderUsers();
  $('access-rules').focus();
}

function closeAccess() {
  state.accessEditing = null;
  renderUsers();
}

function saveAccess(ev) {
  ev.preventDefault();
  var editing = state.accessEditing;
  if (editing === null) return;
  var name = editing === '' ? null : editing;
  var text = $('access-rules').value;
  markField('access-rules', '');
  var who = name === null ? 'anonymous clients' : '"' + name + '"';
  action(function () {
    return api.setAccess(name, text.replace(/\r/g, '')).then(function (access) {
      state.access = access;
      closeAccess();
      say('ok', 'Topics of ' + who + ' saved. They are in force now, for the next message.');
    }, function (err) {
      // Refused: the editor stays open on the rules, marked with the reason.
      if (!(err instanceof Problem) || !err.refused) throw err;
      markField('access-rules', err.text);
      $('access-rules').focus();
      say('bad', 'Topics of ' + who + ' were not saved: ' + err.text + '.', err.detail ? 'Answer: ' + err.detail : '');
    });
  });
}

function deleteUser(name) {
  ask({
    title: 'Delete account',
    text: 'Delete the account "' + name + '"? Clients using it are disconnected and refused at once.',
    ok: 'Delete',
    danger: true
  }).then(function (yes) {
    if (!yes) return;
    action(function () {
      return api.deleteUser(name).then(function (list) {
        showUsers(list);
        if (findUser(list, name)) {
          throw new Problem('The account "' + name + '" was not deleted: the daemon\'s list still shows it.');
        }
        say('ok', 'Account "' + name + '" deleted. It is refused now.');
      });
    });
  });
}

function download(kind) {
  var f = PAGE.files[kind];
  action(function () {
    return api.download(kind).then(function (bytes) {
      var content = new TextDecoder().decode(bytes);
      if (kind === 'config' && (content === 'Empty config filename' || content === 'Error')) {
        throw new Problem('The configuration file could not be read on the camera.', content);
      }
      var url = URL.createObjectURL(new Blob([bytes], { type: 'text/plain' }));
      var a = document.createElement('a');
      a.href = url;
      a.download = f.name;
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(function () { URL.revokeObjectURL(url); }, 10000);
      say('ok', 'Downloaded ' + f.name + ' (' + bytes.length + ' bytes)' +
        (bytes.length === 0 ? ': the file is empty or missing on the camera.' : '.'));
    });
  });
}

function readFile(file) {
  return new Promise(function (resolve, reject) {
    var r = new FileReader();
    r.onload = function () { resolve(new Uint8Array(r.result)); };
    r.onerror = function () { reject(new Problem('The file "' + file.name + '" could not be read.')); };
    r.readAsArrayBuffer(file);
  });
}

function upload(kind, input) {
  var f = PAGE.files[kind];
  var file = input.files && input.files[0];
  input.value = '';
  if (!file) return;
  readFile(file).then(function (bytes) {
    var body = uploadBody(bytes);
    if (body.length > PAGE.bodyLimit) {
      say('bad', 'Nothing was sent: "' + file.name + '" is too large for the camera (' + bytes.length +
        ' bytes; at most about ' + Math.floor((PAGE.bodyLimit - DATA_PREFIX.length) * 3 / 4 / 1.1) + ').');
      return;
    }
    return ask({
      title: 'Replace ' + f.name + '?',
      text: 'The ' + f.what + ' ' + f.name + ' on the camera will be replaced by "' + file.name + '" (' +
        bytes.length + ' bytes). The old content is lost unless you have downloaded it.',
      ok: 'Replace ' + f.name,
      danger: true
    }).then(function (yes) {
      if (!yes) return;
      return action(function () {
        return api.upload(kind, body).then(function (r) {
          if (r.answer === 'true') {
            say('ok', f.name + ' was replaced (the daemon answered "true"). ' +
              (kind === 'users' ? 'The accounts in it are in force now.' : 'Restart the broker to use it.'), r.text);
          } else if (r.answer === 'false') {
            throw new Problem(f.name + ' could not be replaced on the camera; the old file is kept.', r.text);
          } else {
            throw new Problem('The upload of ' + f.name + ' failed.', r.text);
          }
        });
      });
    });
  }).catch(fail);
}

function startBroker() {
  action(function () {
    return api.start().then(function (r) {
      if (r.answers[0] !== 'OK') throw new Problem('The broker was not started (it may be running already).', r.text);
      say('ok', 'Broker started.');
    });
  });
}

function stopBroker() {
  action(function () {
    return api.stop().then(function (r) {
      if (r.answers[0] !== 'OK') throw new Problem('The broker was not stopped (it may be stopped already).', r.text);
      say('ok', 'Broker stopped.');
    });
  });
}

function restartBroker() {
  action(function () {
    return api.restart().then(function (r) {
      if (r.answers[1] !== 'OK') throw new Problem('The broker could not be started again.', r.text);
      say('ok', r.answers[0] === 'OK' ? 'Broker restarted with the saved settings.' : 'Broker started with the saved settings (it was not running).');
    });
  });
}

function saveConfig() {
  action(function () {
    return api.saveConfig().then(function (r) {
      if (r.answers[0] !== 'OK') throw new Problem('The configuration file could not be written.', r.text);
      say('ok', 'Settings saved to the configuration file.');
    });
  });
}

// ---- confirmation dialog ------------------------------------------------

// Resolves to true/false, or, with passwords, to the new password or null.
function ask(opts) {
  var dlg = $('dlg');
  $('dlg-title').textContent = opts.title;
  $('dlg-text').textContent = opts.text;
  $('dlg-ok').textContent = opts.ok;
  $('dlg-ok').className = 'btn btn-primary' + (opts.danger ? ' btn-danger' : '');
  $('dlg-pass').hidden = !opts.passwords;
  $('dlg-p1').value = '';
  $('dlg-p2').value = '';
  $('dlg-err').textContent = '';
  return new Promise(function (resolve) {
    function done(result) {
      $('dlg-form').onsubmit = null;
      $('dlg-cancel').onclick = null;
      dlg.onclose = null;
      if (dlg.open) dlg.close();
      resolve(result);
    }
    $('dlg-form').onsubmit = function (ev) {
      ev.preventDefault();
      if (opts.passwords) {
        var problem = passwordProblem($('dlg-p1').value, $('dlg-p2').value);
        if (problem) {
          $('dlg-err').textContent = problem;
          $('dlg-p1').focus();
          return;
        }
        done($('dlg-p1').value);
      } else {
        done(true);
      }
    };
    $('dlg-cancel').onclick = function () { done(opts.passwords ? null : false); };
    dlg.onclose = function () { done(opts.passwords ? null : false); };
    dlg.showModal();
    (opts.passwords ? $('dlg-p1') : $('dlg-ok')).focus();
  });
}

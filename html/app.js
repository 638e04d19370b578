'use strict';
// Control panel of the broker daemon. Every request goes to control.cgi beside
// this page; each query pair is one command and the answers come back
// concatenated in the order of the pairs. Text from the daemon is only ever
// inserted with textContent.

(function () {
  var CONTROL = 'control.cgi';
  var REFRESH_MS = 5000;
  var DATA_PREFIX = 'data:text/plain;base64,';
  // Control keys of the two files that can be backed up and restored.
  var FILE_KEYS = {
    config: { download: 'downloadConfigBase64', upload: 'uploadConfigBase64' },
    users: { download: 'downloadUsersBase64', upload: 'uploadUsersBase64' }
  };

  function $(id) { return document.getElementById(id); }

  // Labels, ranges, file names and the upload limit are written once, in the
  // markup; the script reads them from there.
  function labelText(input) {
    var label = document.querySelector('label[for="' + input.id + '"]') || input.closest('label');
    var copy = label.cloneNode(true);
    // The unit in brackets and the box itself are not part of the name.
    Array.prototype.forEach.call(copy.querySelectorAll('.unit, input'), function (n) { n.remove(); });
    return copy.textContent.trim();
  }

  function each(selector, fn) {
    return Array.prototype.map.call(document.querySelectorAll(selector), fn);
  }

  var SETTINGS = each('#f-settings input[data-min]', function (input) {
    return { key: input.id, label: labelText(input), min: Number(input.dataset.min), max: Number(input.dataset.max), minMeans: input.dataset.minMeans };
  });
  var FLAGS = each('#f-settings input[type=checkbox]', function (input) {
    return { key: input.id, label: labelText(input) };
  });
  var LEVELS = each('#f-logs select', function (sel) { return { key: sel.id }; });
  var FILES = {};
  each('.file-row[data-file]', function (row) {
    var kind = row.dataset.file;
    FILES[kind] = {
      download: FILE_KEYS[kind].download,
      upload: FILE_KEYS[kind].upload,
      name: row.querySelector('.file-name').textContent,
      what: row.dataset.what
    };
  });
  var BODY_LIMIT = Number(document.querySelector('[data-body-limit]').dataset.bodyLimit);

  // ---- talking to the daemon -------------------------------------------

  function Problem(text, detail) {
    this.text = text;
    this.detail = detail;
  }

  // pairs: [[key], [key, value], ...]; a pair without a value is sent as the key alone.
  function buildQuery(pairs) {
    return pairs.map(function (p) {
      return p.length > 1 ? p[0] + '=' + encodeURIComponent(String(p[1])) : p[0];
    }).join('&');
  }

  function call(pairs, body) {
    var init = { cache: 'no-store', credentials: 'same-origin' };
    if (body !== undefined) {
      init.method = 'POST';
      init.body = body;
      init.headers = { 'Content-Type': 'text/plain' };
    }
    return fetch(CONTROL + '?' + buildQuery(pairs), init).then(function (res) {
      return res.text().then(function (text) {
        if (!res.ok) {
          throw new Problem('The control interface answered with HTTP status ' + res.status + '.', text);
        }
        return text;
      });
    }, function () {
      throw new Problem('The control interface could not be reached. Check the connection to the camera.');
    });
  }

  // The answers of one request as a list of top-level elements, or null when
  // the text is not well-formed (then the raw text is shown to the operator).
  function parseAnswers(text) {
    var doc = new DOMParser().parseFromString('<answers>' + text + '</answers>', 'application/xml');
    if (doc.getElementsByTagName('parsererror').length) return null;
    return Array.prototype.slice.call(doc.documentElement.children);
  }

  function child(el, name) {
    var found = el.getElementsByTagName(name);
    return found.length ? found[0].textContent : null;
  }

  function unexpected(what, text) {
    return new Problem('Unexpected answer from the daemon ' + what + '.', text);
  }

  // Expects one <response> per pair; returns their texts.
  function responses(text, count, what) {
    var list = parseAnswers(text);
    if (!list || list.length !== count || list.some(function (el) { return el.nodeName !== 'response'; })) {
      throw unexpected(what, text);
    }
    return list.map(function (el) { return el.textContent; });
  }

  // ---- messages and busy state ------------------------------------------

  // Set when the message shown reports a failed background refresh, so that
  // the next good refresh can take it away.
  var msgFromRefresh = false;

  function say(kind, text, detail) {
    msgFromRefresh = false;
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

  var busy = 0;
  // Runs one operator action with the buttons locked, reports any failure, and
  // refreshes the state shown afterwards whatever happened.
  function action(fn) {
    if (busy) return Promise.resolve();
    busy++;
    setLocked(true);
    return Promise.resolve().then(fn).catch(fail).then(function () {
      busy--;
      setLocked(false);
      return refresh(true);
    });
  }

  function setLocked(on) {
    var buttons = document.querySelectorAll('main button:not(.msg-close)');
    for (var i = 0; i < buttons.length; i++) buttons[i].disabled = on;
    if (!on) applyStatusButtons();
  }

  // ---- status -------------------------------------------------------------

  var status = null;

  function mb(kb) {
    if (kb >= 10 * 1024 * 1024) return (kb / 1024 / 1024).toFixed(1) + ' GB';
    return (kb / 1024).toFixed(kb >= 1024 * 100 ? 0 : 1) + ' MB';
  }

  function loadStatus() {
    return call([['getStatusXML']]).then(function (text) {
      var list = parseAnswers(text);
      var doc = list && list.length === 1 && list[0].nodeName === 'response' ? list[0] : null;
      var state = doc && child(doc, 'mqttStatus');
      if (state !== 'Running' && state !== 'Stopped') throw unexpected('to the status request', text);
      status = {
        running: state === 'Running',
        sn: child(doc, 'sn') || '',
        total: Number(child(doc, 'MemTotal')),
        free: Number(child(doc, 'MemFree')),
        avail: Number(child(doc, 'MemAvailable')),
        restart: child(doc, 'restart_required') === 'true',
        save: child(doc, 'save_required') === 'true',
        DEBUG_LEVEL: child(doc, 'DEBUG_LEVEL'),
        MOSQUITTO_DEBUG_LEVEL: child(doc, 'MOSQUITTO_DEBUG_LEVEL')
      };
      showStatus();
    });
  }

  function showStatus() {
    var s = status;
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
    LEVELS.forEach(function (l) {
      if (!levelsDirty[l.key]) setSelect($(l.key), s[l.key]);
    });
    applyStatusButtons();
  }

  function applyStatusButtons() {
    if (!status || busy) return;
    $('btn-start').disabled = status.running;
    $('btn-stop').disabled = !status.running;
  }

  function offline() {
    var pill = $('pill');
    pill.textContent = 'No connection';
    pill.className = 'pill pill-unknown';
  }

  // ---- settings -----------------------------------------------------------

  var config = null;
  var settingsDirty = false;

  function loadConfig(force) {
    return call([['getConfigXML']]).then(function (text) {
      var list = parseAnswers(text);
      var doc = list && list.length === 1 && list[0].nodeName === 'response' ? list[0] : null;
      var next = {};
      var ok = !!doc;
      SETTINGS.concat(FLAGS).forEach(function (f) {
        var v = doc && child(doc, f.key);
        if (v === null) ok = false;
        next[f.key] = v;
      });
      if (!ok) throw unexpected('to the settings request', text);
      config = next;
      if (force || !settingsDirty) fillSettings();
    });
  }

  function fillSettings() {
    SETTINGS.forEach(function (f) {
      $(f.key).value = config[f.key];
      markField(f.key, '');
    });
    FLAGS.forEach(function (f) { $(f.key).checked = config[f.key] === 'true'; });
    settingsDirty = false;
  }

  function markField(id, problem) {
    var input = $(id);
    $(id + '-err').textContent = problem;
    if (problem) input.setAttribute('aria-invalid', 'true');
    else input.removeAttribute('aria-invalid');
  }

  function rangeProblem(f, text) {
    var t = text.trim();
    var range = 'Must be a whole number from ' + f.min + ' to ' + f.max;
    if (!/^-?\d+$/.test(t)) return range + '; "' + text + '" is not one.';
    var n = Number(t);
    if (n < f.min || n > f.max) return range + '; ' + t + ' is ' + (n < f.min ? 'too small.' : 'too large.');
    return '';
  }

  function applySettings(ev) {
    ev.preventDefault();
    if (!config) return say('bad', 'The current settings have not been loaded yet; nothing was sent.');
    var pairs = [];
    var firstBad = null;
    SETTINGS.forEach(function (f) {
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
    FLAGS.forEach(function (f) {
      var on = $(f.key).checked;
      if (on !== (config[f.key] === 'true')) {
        pairs.push([f.key, f.key === 'per_listener_settings' ? (on ? 1 : 0) : String(on)]);
      }
    });
    if (!pairs.length) {
      say('ok', 'No setting was changed; nothing to apply.');
      return;
    }
    action(function () {
      return call(pairs.concat([['saveConfig']])).then(function (text) {
        var answers = responses(text, pairs.length + 1, 'to the settings change');
        var refused = [];
        pairs.forEach(function (p, i) {
          if (answers[i] !== 'OK') refused.push(labelOf(p[0]) + ' (' + p[1] + ')');
        });
        var saved = answers[pairs.length] === 'OK';
        settingsDirty = false;
        if (refused.length) {
          say('bad', 'The daemon refused: ' + refused.join(', ') + '. ' +
            (saved ? 'The other changes were saved.' : 'The configuration file could not be written.'), text);
        } else if (!saved) {
          say('bad', 'The settings were changed but the configuration file could not be written.', text);
        } else {
          say('ok', 'Settings applied and saved. Restart the broker to use them.');
        }
        return loadConfig(true);
      });
    });
  }

  function labelOf(key) {
    var all = SETTINGS.concat(FLAGS);
    for (var i = 0; i < all.length; i++) if (all[i].key === key) return all[i].label;
    return key;
  }

  // ---- log levels ---------------------------------------------------------

  var levelsDirty = {};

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

  function applyLevels(ev) {
    ev.preventDefault();
    if (!status) return say('bad', 'The current levels have not been loaded yet; nothing was sent.');
    var pairs = [];
    LEVELS.forEach(function (l) {
      var v = $(l.key).value;
      if (v !== status[l.key]) pairs.push([l.key, v]);
    });
    if (!pairs.length) return say('ok', 'The log levels are unchanged; nothing to apply.');
    action(function () {
      return call(pairs).then(function (text) {
        var list = parseAnswers(text);
        var wrong = !list || list.length !== pairs.length || pairs.some(function (p, i) {
          return list[i].nodeName !== p[0] || list[i].textContent !== p[1];
        });
        levelsDirty = {};
        if (wrong) throw unexpected('to the log level change', text);
        var broker = pairs.some(function (p) { return p[0] === 'MOSQUITTO_DEBUG_LEVEL'; });
        say('ok', 'Log levels set and saved.' + (broker ? ' The broker uses its new level after a restart.' : ''));
      });
    });
  }

  // ---- users --------------------------------------------------------------

  var users = null;

  // The user list answer, as [{name, entry}], or null when it is not one.
  function parseUsers(text) {
    var list = parseAnswers(text);
    if (!list || list.length !== 1 || list[0].nodeName !== 'users') return null;
    var root = list[0];
    var out = [];
    for (var i = 0; i < root.children.length; i++) {
      var u = root.children[i];
      if (u.nodeName !== 'user') return null;
      out.push({ name: child(u, 'username') || '', entry: child(u, 'password') || '' });
    }
    if (!out.length && root.textContent.trim() !== '') return null;
    return out;
  }

  function findUser(list, name) {
    for (var i = 0; i < list.length; i++) if (list[i].name === name) return list[i];
    return null;
  }

  function loadUsers() {
    return call([['getUsersXML']]).then(function (text) {
      var list = parseUsers(text);
      if (!list) throw unexpected('to the user list request', text);
      showUsers(list);
    });
  }

  function showUsers(list) {
    users = list;
    var body = $('users-body');
    body.textContent = '';
    list.forEach(function (u) {
      var tr = document.createElement('tr');
      var td = document.createElement('td');
      td.className = 'name';
      td.textContent = u.name;
      tr.appendChild(td);
      var ops = document.createElement('td');
      ops.className = 'ops';
      ops.appendChild(smallButton('Password', 'Change the password of ' + u.name, function () { changePassword(u.name); }));
      var del = smallButton('Delete', 'Delete ' + u.name, function () { deleteUser(u.name); });
      del.className += ' btn-danger';
      ops.appendChild(del);
      tr.appendChild(ops);
      body.appendChild(tr);
    });
    $('users-caption').textContent = list.length === 0
      ? 'No accounts. Clients can only connect if anonymous clients are allowed.'
      : list.length + (list.length === 1 ? ' account' : ' accounts');
  }

  function smallButton(text, label, fn) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = 'btn btn-small';
    b.textContent = text;
    b.setAttribute('aria-label', label);
    b.disabled = busy > 0;
    b.addEventListener('click', fn);
    return b;
  }

  function nameProblem(name) {
    if (!name) return 'Enter a name.';
    if (/[:\s]/.test(name)) return 'A name may not contain ":" or white space.';
    if (/[\x00-\x1f\x7f]/.test(name)) return 'A name may not contain control characters.';
    return '';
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
    var nameErr = nameProblem(name);
    if (!nameErr && users && findUser(users, name)) nameErr = 'This account exists already; use its Password button.';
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
      return call([['addUser', name + ':' + p1]]).then(function (text) {
        var list = parseUsers(text);
        if (!list) throw unexpected('to adding the account', text);
        showUsers(list);
        if (!findUser(list, name)) {
          throw new Problem('The account "' + name + '" was not added: the daemon\'s list does not show it.');
        }
        $('f-adduser').reset();
        say('ok', 'Account "' + name + '" added. It can log in after the broker is restarted.');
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
        var before = findUser(users || [], name);
        return call([['passUser', name + ':' + p1]]).then(function (text) {
          var list = parseUsers(text);
          if (!list) throw unexpected('to the password change', text);
          showUsers(list);
          var after = findUser(list, name);
          if (!after || (before && before.entry === after.entry)) {
            throw new Problem('The password of "' + name + '" was not changed: its entry in the daemon\'s list is unchanged.');
          }
          say('ok', 'Password of "' + name + '" changed. The broker uses it after a restart.');
        });
      });
    });
  }

  function deleteUser(name) {
    ask({
      title: 'Delete account',
      text: 'Delete the account "' + name + '"? Clients using it are refused once the broker has been restarted.',
      ok: 'Delete',
      danger: true
    }).then(function (yes) {
      if (!yes) return;
      action(function () {
        return call([['deleteUser', name]]).then(function (text) {
          var list = parseUsers(text);
          if (!list) throw unexpected('to deleting the account', text);
          showUsers(list);
          if (findUser(list, name)) {
            throw new Problem('The account "' + name + '" was not deleted: the daemon\'s list still shows it.');
          }
          say('ok', 'Account "' + name + '" deleted. Restart the broker to refuse it.');
        });
      });
    });
  }

  // ---- backup and restore -------------------------------------------------

  function bytesToBase64(bytes) {
    var s = '';
    for (var i = 0; i < bytes.length; i += 0x8000) {
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(s);
  }

  function base64ToBytes(b64) {
    var s = atob(b64);
    var bytes = new Uint8Array(s.length);
    for (var i = 0; i < s.length; i++) bytes[i] = s.charCodeAt(i);
    return bytes;
  }

  function download(kind) {
    var f = FILES[kind];
    action(function () {
      return call([[f.download]]).then(function (text) {
        if (text.indexOf(DATA_PREFIX) !== 0) throw unexpected('to the download request', text);
        var bytes;
        try { bytes = base64ToBytes(text.slice(DATA_PREFIX.length)); } catch (e) {
          throw unexpected('to the download request (not base64)', text);
        }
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
    var f = FILES[kind];
    var file = input.files && input.files[0];
    input.value = '';
    if (!file) return;
    readFile(file).then(function (bytes) {
      // A bare "+" in the body would arrive as a space, so it travels as %2B.
      var body = DATA_PREFIX + bytesToBase64(bytes).replace(/\+/g, '%2B');
      if (body.length > BODY_LIMIT) {
        say('bad', 'Nothing was sent: "' + file.name + '" is too large for the camera (' + bytes.length +
          ' bytes; at most about ' + Math.floor((BODY_LIMIT - DATA_PREFIX.length) * 3 / 4 / 1.1) + ').');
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
          return call([[f.upload]], body).then(function (text) {
            var list = parseAnswers(text);
            var answer = list && list.length === 1 && list[0].nodeName === 'response' ? list[0].textContent : null;
            if (answer === 'true') {
              say('ok', f.name + ' was replaced (the daemon answered "true"). Restart the broker to use it.', text);
            } else if (answer === 'false') {
              throw new Problem(f.name + ' could not be replaced on the camera; the old file is kept.', text);
            } else {
              throw new Problem('The upload of ' + f.name + ' failed.', text);
            }
          });
        });
      });
    }).catch(fail);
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

  // ---- broker control -----------------------------------------------------

  function startBroker() {
    action(function () {
      return call([['mqtt_start']]).then(function (text) {
        var a = responses(text, 1, 'to the start request');
        if (a[0] !== 'OK') throw new Problem('The broker was not started (it may be running already).', text);
        say('ok', 'Broker started.');
      });
    });
  }

  function stopBroker() {
    action(function () {
      return call([['mqtt_stop']]).then(function (text) {
        var a = responses(text, 1, 'to the stop request');
        if (a[0] !== 'OK') throw new Problem('The broker was not stopped (it may be stopped already).', text);
        say('ok', 'Broker stopped.');
      });
    });
  }

  function restartBroker() {
    action(function () {
      return call([['mqtt_stop'], ['mqtt_start']]).then(function (text) {
        var a = responses(text, 2, 'to the restart request');
        if (a[1] !== 'OK') throw new Problem('The broker could not be started again.', text);
        say('ok', a[0] === 'OK' ? 'Broker restarted with the saved settings.' : 'Broker started with the saved settings (it was not running).');
      });
    });
  }

  function saveConfig() {
    action(function () {
      return call([['saveConfig']]).then(function (text) {
        var a = responses(text, 1, 'to the save request');
        if (a[0] !== 'OK') throw new Problem('The configuration file could not be written.', text);
        say('ok', 'Settings saved to the configuration file.');
      });
    });
  }

  // ---- refresh loop -------------------------------------------------------

  var timer = null;
  var refreshing = null;

  // afterAction: reload everything at once, after the refresh under way (if
  // any) has finished, since that one may predate the action.
  function refresh(afterAction) {
    if (refreshing) {
      return afterAction ? refreshing.then(function () { return refresh(true); }) : refreshing;
    }
    var settingsBusy = document.activeElement && $('f-settings').contains(document.activeElement);
    var jobs = [loadStatus()];
    if (afterAction || !config || (!settingsDirty && !settingsBusy)) jobs.push(loadConfig(false));
    if (afterAction || !users) jobs.push(loadUsers());
    refreshing = Promise.all(jobs).catch(function (err) {
      offline();
      // An action's own failure message stays in place.
      if (!(afterAction && isShowingFailure())) {
        fail(err);
        msgFromRefresh = true;
      }
      return false;
    }).then(function (ok) {
      refreshing = null;
      if (ok !== false && msgFromRefresh) $('msg').hidden = true;
    });
    return refreshing;
  }

  function isShowingFailure() {
    return !$('msg').hidden && $('msg').className.indexOf('bad') >= 0;
  }

  function schedule() {
    clearInterval(timer);
    timer = null;
    if (document.visibilityState === 'visible') {
      timer = setInterval(function () { if (!busy) refresh(false); }, REFRESH_MS);
    }
  }

  function init() {
    SETTINGS.forEach(function (f) {
      $(f.key + '-hint').textContent = f.min + (f.minMeans ? ' (' + f.minMeans + ')' : '') + ' to ' + f.max;
    });
    $('btn-start').addEventListener('click', startBroker);
    $('btn-stop').addEventListener('click', stopBroker);
    $('btn-save').addEventListener('click', saveConfig);
    $('btn-restart').addEventListener('click', restartBroker);
    $('msg-close').addEventListener('click', function () { $('msg').hidden = true; });
    $('f-settings').addEventListener('submit', applySettings);
    $('f-settings').addEventListener('input', function () { settingsDirty = true; });
    $('btn-revert').addEventListener('click', function () {
      if (config) fillSettings();
    });
    $('f-logs').addEventListener('submit', applyLevels);
    LEVELS.forEach(function (l) {
      $(l.key).addEventListener('change', function () { levelsDirty[l.key] = true; });
    });
    $('f-adduser').addEventListener('submit', addUser);
    Object.keys(FILES).forEach(function (kind) {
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
})();

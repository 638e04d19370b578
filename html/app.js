'use strict';
// Control panel of the broker daemon. Every request goes to control.cgi beside
// this page; each query pair is one command and the answers come back
// concatenated in the order of the pairs. Text from the daemon is only ever
// inserted with textContent.
//
// The script has four parts: what the markup declares (labels, ranges, file
// names, the upload limit: written once, in index.html); one `state` object
// with everything the page knows; `api.*`, which sends commands and returns
// the daemon's answers as data; and `render*`, which draws from the state.
// The operator's actions and the refresh loop tie them together.

(function () {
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
    // Last TLS answer by element name, and whether its form was changed since.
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

  // ---- requests -----------------------------------------------------------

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
    // The Referer is the page's same-origin proof on plain http, where the
    // browser sends no Origin with a GET: never let a policy drop it.
    var init = { cache: 'no-store', credentials: 'same-origin', referrerPolicy: 'same-origin' };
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

  // The single <response> of an answer, or null.
  function singleResponse(text) {
    var list = parseAnswers(text);
    return list && list.length === 1 && list[0].nodeName === 'response' ? list[0] : null;
  }

  // Sends the pairs and expects one <response> per pair: {answers, text}.
  function command(pairs, what) {
    return call(pairs).then(function (text) {
      var list = parseAnswers(text);
      if (!list || list.length !== pairs.length || list.some(function (el) { return el.nodeName !== 'response'; })) {
        throw unexpected(what, text);
      }
      return { answers: list.map(function (el) { return el.textContent; }), text: text };
    });
  }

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

  // The rule list answer (getAccessXML, setAccess), or null.
  function parseAccess(text) {
    var list = parseAnswers(text);
    if (!list || list.length !== 1 || list[0].nodeName !== 'access') return null;
    var out = { anonymous: [], accounts: {} };
    Array.prototype.forEach.call(list[0].children, function (el) {
      var rules = Array.prototype.map.call(el.getElementsByTagName('rule'), function (r) { return r.textContent; });
      if (el.nodeName === 'account') out.accounts[child(el, 'username')] = rules;
      else out.anonymous = rules;
    });
    return out;
  }

  // Every account change answers with the whole list.
  function userCommand(pairs, what) {
    return call(pairs).then(function (text) {
      var list = parseUsers(text);
      if (!list) throw unexpected(what, text);
      return list;
    });
  }

  // Each returns a promise of the daemon's answer as data, and rejects with a
  // Problem when the daemon cannot be reached or answers something unexpected.
  var api = {
    status: function () {
      return call([['getStatusXML']]).then(function (text) {
        var doc = singleResponse(text);
        var broker = doc && child(doc, 'mqttStatus');
        if (broker !== 'Running' && broker !== 'Stopped') throw unexpected('to the status request', text);
        var s = {
          running: broker === 'Running',
          sn: child(doc, 'sn') || '',
          total: Number(child(doc, 'MemTotal')),
          free: Number(child(doc, 'MemFree')),
          avail: Number(child(doc, 'MemAvailable')),
          restart: child(doc, 'restart_required') === 'true',
          save: child(doc, 'save_required') === 'true'
        };
        PAGE.levels.forEach(function (key) { s[key] = child(doc, key); });
        return s;
      });
    },

    config: function () {
      return call([['getConfigXML']]).then(function (text) {
        var doc = singleResponse(text);
        var config = {};
        var ok = !!doc;
        PAGE.settings.concat(PAGE.flags).forEach(function (f) {
          var v = doc && child(doc, f.key);
          if (v === null) ok = false;
          config[f.key] = v;
        });
        if (!ok) throw unexpected('to the settings request', text);
        return config;
      });
    },

    broker: function () {
      return call([['getBrokerXML']]).then(function (text) {
        var doc = singleResponse(text);
        var name = doc && child(doc, 'state');
        if (name !== 'running' && name !== 'waiting' && name !== 'stopped') {
          throw unexpected('to the broker health request', text);
        }
        return {
          state: name,
          pid: Number(child(doc, 'pid')),
          uptime: Number(child(doc, 'uptime_s')),
          starts: Number(child(doc, 'starts')),
          lastExit: child(doc, 'last_exit') || '',
          nextStartMs: Number(child(doc, 'next_start_ms')),
          connections: Number(child(doc, 'connections')),
          rssKb: Number(child(doc, 'rss_kb')),
          rolledBack: child(doc, 'rolled_back') === 'true',
          error: child(doc, 'error') || '',
          errorAt: Number(child(doc, 'error_at')) || 0
        };
      });
    },

    brokerLog: function () { return call([['getBrokerLog']]); },

    users: function () { return userCommand([['getUsersXML']], 'to the user list request'); },
    addUser: function (name, password) { return userCommand([['addUser', name + ':' + password]], 'to adding the account'); },
    passUser: function (name, password) { return userCommand([['passUser', name + ':' + password]], 'to the password change'); },
    deleteUser: function (name) { return userCommand([['deleteUser', name]], 'to deleting the account'); },

    access: function () {
      return call([['getAccessXML']]).then(function (text) {
        var access = parseAccess(text);
        if (!access) throw unexpected('to the topics request', text);
        return access;
      });
    },
    // The rules of an account, or (name null) of anonymous clients, in a POST
    // body so many fit: the new list, or a Problem with the daemon's reason.
    setAccess: function (name, rules) {
      var value = name === null ? rules : name + ':' + rules;
      return call([[name === null ? 'setAnonymousAccess' : 'setAccess']], uploadBody(new TextEncoder().encode(value))).then(function (text) {
        var access = parseAccess(text);
        var doc = !access && singleResponse(text);
        if (doc && /^Failed: /.test(doc.textContent)) throw new Problem(doc.textContent.slice(8), text);
        if (!access) throw unexpected('to the topics change', text);
        return access;
      });
    },

    // Sets the given [key, value] pairs, then saves: {answers (one per pair), saved, text}.
    setSettings: function (pairs) {
      return command(pairs.concat([['saveConfig']]), 'to the settings change').then(function (r) {
        return { answers: r.answers.slice(0, pairs.length), saved: r.answers[pairs.length] === 'OK', text: r.text };
      });
    },

    // A level is set and saved when the daemon echoes it: {echoed, text}.
    setLevels: function (pairs) {
      return call(pairs).then(function (text) {
        var list = parseAnswers(text);
        var echoed = !!list && list.length === pairs.length && pairs.every(function (p, i) {
          return list[i].nodeName === p[0] && list[i].textContent === p[1];
        });
        return { echoed: echoed, text: text };
      });
    },

    start: function () { return command([['mqtt_start']], 'to the start request'); },
    stop: function () { return command([['mqtt_stop']], 'to the stop request'); },
    restart: function () { return command([['mqtt_stop'], ['mqtt_start']], 'to the restart request'); },
    saveConfig: function () { return command([['saveConfig']], 'to the save request'); },

    // The bridge's settings and link: {enabled, address, port, user,
    // passwordSet, topics (text, one rule a line), tls, ca, clientId,
    // clientIdDefault, caUploaded, connected, since, lastError}.
    bridge: function () {
      return call([['getBridgeXML']]).then(function (text) {
        var doc = singleResponse(text);
        var enabled = doc && child(doc, 'bridge_enabled');
        if (enabled !== 'true' && enabled !== 'false') throw unexpected('to the bridge request', text);
        var topics = Array.prototype.map.call(doc.getElementsByTagName('topic'), function (t) { return t.textContent; });
        return {
          enabled: enabled === 'true',
          address: child(doc, 'bridge_address') || '',
          port: child(doc, 'bridge_port') || '',
          user: child(doc, 'bridge_remote_username') || '',
          passwordSet: child(doc, 'bridge_remote_password') === '******',
          topics: topics.join('\n'),
          tls: child(doc, 'bridge_tls') === 'true',
          ca: child(doc, 'bridge_tls_ca') || 'system',
          clientId: child(doc, 'bridge_client_id') || '',
          clientIdDefault: child(doc, 'bridge_client_id_default') === 'true',
          caUploaded: child(doc, 'bridge_ca_uploaded') === 'true',
          connected: child(doc, 'connected') === 'true',
          since: child(doc, 'connected_since') || '',
          lastError: child(doc, 'last_error') || ''
        };
      });
    },

    // Sets the bridge's [key, value] pairs in order, the password (when not
    // null) in a POST body so it stays out of the web server's log, then
    // `last` pairs, then saves: {refused: [[key, reason]], saved, text}.
    setBridge: function (pairs, password, last) {
      var out = { refused: [], saved: false, text: '' };
      function check(sent, r) {
        out.text += r.text;
        sent.forEach(function (p, i) {
          if (r.answers[i] !== 'OK') out.refused.push([p[0], r.answers[i].replace(/^Failed: /, '')]);
        });
      }
      var step = pairs.length ? command(pairs, 'to the bridge settings').then(function (r) { check(pairs, r); })
        : Promise.resolve();
      return step.then(function () {
        if (password === null) return;
        var body = uploadBody(new TextEncoder().encode(password));
        return call([['bridge_remote_password']], body).then(function (text) {
          var doc = singleResponse(text);
          if (!doc) throw unexpected('to the bridge password', text);
          check([['bridge_remote_password']], { answers: [doc.textContent], text: text });
        });
      }).then(function () {
        return command(last.concat([['saveConfig']]), 'to the bridge settings');
      }).then(function (r) {
        check(last, { answers: r.answers.slice(0, last.length), text: r.text });
        out.saved = r.answers[last.length] === 'OK';
        return out;
      });
    },

    // body: the encoded certificate. {answer: 'true' or the refusal, text}.
    uploadBridgeCa: function (body) {
      return call([['uploadBridgeCABase64']], body).then(function (text) {
        var doc = singleResponse(text);
        return { answer: doc ? doc.textContent : null, text: text };
      });
    },

    // The file's bytes.
    download: function (kind) {
      return call([[PAGE.files[kind].download]]).then(function (text) {
        if (text.indexOf(DATA_PREFIX) !== 0) throw unexpected('to the download request', text);
        try {
          return base64ToBytes(text.slice(DATA_PREFIX.length));
        } catch (e) {
          throw unexpected('to the download request (not base64)', text);
        }
      });
    },

    // body: the encoded upload (see uploadBody). {answer: 'true', 'false' or null, text}.
    upload: function (kind, body) {
      return call([[PAGE.files[kind].upload]], body).then(function (text) {
        var doc = singleResponse(text);
        return { answer: doc ? doc.textContent : null, text: text };
      });
    }
  };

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

  // A bare "+" in the body would arrive as a space, so it travels as %2B.
  function uploadBody(bytes) {
    return DATA_PREFIX + bytesToBase64(bytes).replace(/\+/g, '%2B');
  }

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
    if (!fillForm) return;
    $('bridge_enabled').checked = b.enabled;
    $('bridge_address').value = b.address;
    $('bridge_port').value = b.port;
    $('bridge_remote_username').value = b.user;
    $('bridge_remote_password').value = '';
    $('bridge_remote_password').placeholder = b.passwordSet ? 'unchanged' : 'none';
    $('bridge_client_id').value = b.clientIdDefault ? '' : b.clientId;
    $('bridge_client_id').placeholder = b.clientIdDefault ? b.clientId + ' (default)' : '';
    $('bridge_topics').value = b.topics;
    $('bridge_tls').checked = b.tls;
    $('bridge_tls_ca').value = b.ca;
    BRIDGE_FIELDS.forEach(function (key) { markField(key, ''); });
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

  function labelOf(key) {
    var all = PAGE.settings.concat(PAGE.flags);
    for (var i = 0; i < all.length; i++) if (all[i].key === key) return all[i].label;
    return key;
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
        pairs.push([f.key, f.key === 'per_listener_settings' ? (on ? 1 : 0) : String(on)]);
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
          say('ok', 'Settings applied and saved. Restart the broker to use them.');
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
        say('ok', 'Log levels set and saved.' + (broker ? ' The broker uses its new level after a restart.' : ''));
      });
    });
  }

  function nameProblem(name) {
    if (!name) return 'Enter a name.';
    if (/[:\s]/.test(name)) return 'A name may not contain ":" or white space.';
    if (/[\x00-\x1f\x7f]/.test(name)) return 'A name may not contain control characters.';
    return '';
  }

  // Topic rules, checked as the daemon checks them (broker/access.cc), for
  // every editor. name: the account, null for anonymous clients. The first
  // problem, or ''.
  var FULL_ACCESS = 'readwrite #\nread $SYS/#';

  function filterProblem(f) {
    var t = 'holds a topic filter ';
    if (!f) return 'holds an empty topic filter';
    if (/[\ud800-\udbff](?![\udc00-\udfff])|(^|[^\ud800-\udbff])[\udc00-\udfff]/.test(f)) return t + 'that is not UTF-8';
    if (new TextEncoder().encode(f).length > 65535) return t + 'longer than 65535 bytes';
    if (/[\x00-\x1f\x7f-\x9f]/.test(f)) return t + 'with a control character';
    if (/^[ \t]|[ \t]$/.test(f)) return t + 'that starts or ends with white space';
    if (/#.|[^/]#/.test(f)) return t + 'with "#" other than as its whole last level';
    if (/[^/]\+|\+[^/]/.test(f)) return t + 'with "+" other than as a whole level';
    return '';
  }

  function rulesProblem(text, name) {
    var lines = text.split('\n');
    for (var i = 0; i < lines.length; i++) {
      var m = /^(read|write|readwrite|deny) ([^]*)$/.exec(lines[i].replace(/\r$/, ''));
      var f = m && m[2];
      var why = lines[i].replace(/\r$/, '') === '' ? ''
        : !m ? 'is not "read", "write", "readwrite" or "deny" and a topic filter'
          : f.indexOf('%c') >= 0 ? 'holds %c, which the broker takes only in rules for every client'
            : f.indexOf('%u') < 0 ? filterProblem(f)
              : name === null ? 'holds %u, and anonymous clients have no name'
                : /[+#]/.test(name) ? 'holds %u, and the account\'s name holds "+" or "#"'
                  : filterProblem(f.split('%u').join(name));
      if (why) return 'Line ' + (i + 1) + ' ' + why + '.';
    }
    return '';
  }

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
    var nameErr = nameProblem(name);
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
      return api.addUser(name, p1).then(function (list) {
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
    var problem = rulesProblem(text, name);
    markField('access-rules', problem);
    if (problem) {
      $('access-rules').focus();
      say('bad', 'Nothing was sent. ' + problem);
      return;
    }
    var who = name === null ? 'anonymous clients' : '"' + name + '"';
    action(function () {
      return api.setAccess(name, text.replace(/\r/g, '')).then(function (access) {
        state.access = access;
        closeAccess();
        say('ok', 'Topics of ' + who + ' saved. They are in force now, for the next message.');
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

  // ---- bridge ---------------------------------------------------------------

  var BRIDGE_FIELDS = ['bridge_address', 'bridge_port', 'bridge_remote_username', 'bridge_remote_password',
    'bridge_client_id', 'bridge_topics', 'bridge_tls_ca'];

  function credentialProblem(text) {
    if (/[\x00-\x1f\x7f]/.test(text)) return 'No control characters.';
    if (/^ | $/.test(text)) return 'No space at the beginning or the end.';
    if (new TextEncoder().encode(text).length > 256) return 'At most 256 bytes.';
    return '';
  }

  // The rules as the daemon reads them; the first problem, or ''.
  function topicsProblem(text) {
    var lines = text.split('\n');
    var count = 0;
    for (var i = 0; i < lines.length; i++) {
      var where = 'Rule ' + (i + 1) + ': ';
      if (/[\x00-\x08\x0a-\x1f\x7f]/.test(lines[i].replace(/\r$/, ''))) return where + 'no control characters.';
      var w = lines[i].trim().split(/[ \t]+/).filter(function (x) { return x; });
      if (!w.length) continue;
      count++;
      if (w.length < 3 || w.length > 5) return where + 'write pattern, out|in|both, QoS 0-2, then optionally the local and remote prefix.';
      var levels = w[0].split('/');
      var badLevel = levels.some(function (l, n) {
        return (l.indexOf('#') >= 0 && (l !== '#' || n !== levels.length - 1)) || (l.indexOf('+') >= 0 && l !== '+');
      });
      if (/"/.test(w[0]) || badLevel) {
        return where + 'the pattern "' + w[0] + '" is not a topic filter ("+" and "#" only as whole levels, "#" last, no quotes).';
      }
      if (['out', 'in', 'both'].indexOf(w[1]) < 0) return where + 'the direction must be out, in or both.';
      if (['0', '1', '2'].indexOf(w[2]) < 0) return where + 'the QoS must be 0, 1 or 2.';
      for (var k = 3; k < w.length; k++) {
        if (w[k] !== '""' && /[+#"]/.test(w[k])) return where + 'a prefix may not hold "+", "#" or quotes.';
      }
    }
    if (count > 64) return 'At most 64 rules.';
    return '';
  }

  function bridgeProblems(form) {
    var p = {};
    if (form.bridge_address && (!/^[A-Za-z0-9_][A-Za-z0-9._-]*$/.test(form.bridge_address) || form.bridge_address.length > 253)) {
      p.bridge_address = 'A host name or IPv4 address: letters, digits, ".", "-".';
    }
    if (!/^\d{1,5}$/.test(form.bridge_port) || Number(form.bridge_port) < 1 || Number(form.bridge_port) > 65535) {
      p.bridge_port = 'A whole number from 1 to 65535.';
    }
    var u = credentialProblem(form.bridge_remote_username);
    if (u) p.bridge_remote_username = u;
    if (form.password !== null) {
      var w = credentialProblem(form.password);
      if (w) p.bridge_remote_password = w;
      else if (!form.bridge_remote_username) p.bridge_remote_password = 'Enter the remote user name too.';
    }
    if (form.bridge_client_id && (!/^[!-~]+$/.test(form.bridge_client_id) || /"/.test(form.bridge_client_id) || form.bridge_client_id.length > 128)) {
      p.bridge_client_id = 'Printable characters without spaces or quotes, at most 128; empty for the default.';
    }
    var t = topicsProblem(form.bridge_topics);
    if (t) p.bridge_topics = t;
    if (form.enabled) {
      if (!form.bridge_address && !p.bridge_address) p.bridge_address = 'Enter the central broker\'s address to forward.';
      if (!t && !form.bridge_topics.trim()) p.bridge_topics = 'Enter at least one rule to forward.';
      if (form.tls && form.bridge_tls_ca === 'uploaded' && !state.bridge.caUploaded) {
        p.bridge_tls_ca = 'Upload the CA certificate first, or choose the system\'s CA store.';
      }
    }
    return p;
  }

  function applyBridge(ev) {
    ev.preventDefault();
    var b = state.bridge;
    if (!b) return say('bad', 'The bridge settings have not been loaded yet; nothing was sent.');
    var pw = $('bridge_remote_password').value;
    var form = {
      enabled: $('bridge_enabled').checked,
      bridge_address: $('bridge_address').value.trim(),
      bridge_port: $('bridge_port').value.trim(),
      bridge_remote_username: $('bridge_remote_username').value,
      password: pw === '' ? null : pw,
      bridge_client_id: $('bridge_client_id').value.trim(),
      bridge_topics: $('bridge_topics').value,
      tls: $('bridge_tls').checked,
      bridge_tls_ca: $('bridge_tls_ca').value
    };
    var problems = bridgeProblems(form);
    var first = null;
    BRIDGE_FIELDS.forEach(function (key) {
      markField(key, problems[key] || '');
      if (problems[key] && !first) first = key;
    });
    if (first) {
      $(first).focus();
      return say('bad', 'Nothing was sent. ' + labelText($(first)) + ': ' + problems[first]);
    }
    // Switching off goes first, switching on last, so the daemon never holds
    // an enabled bridge that is half set.
    var pairs = [];
    if (!form.enabled && b.enabled) pairs.push(['bridge_enabled', 'false']);
    if (form.bridge_address !== b.address) pairs.push(['bridge_address', form.bridge_address]);
    if (form.bridge_port !== b.port) pairs.push(['bridge_port', form.bridge_port]);
    if (form.bridge_remote_username !== b.user) pairs.push(['bridge_remote_username', form.bridge_remote_username]);
    var id = b.clientIdDefault ? '' : b.clientId;
    if (form.bridge_client_id !== id) pairs.push(['bridge_client_id', form.bridge_client_id]);
    if (form.bridge_topics.replace(/\s+$/, '') !== b.topics) pairs.push(['bridge_topics', form.bridge_topics]);
    if (form.tls !== b.tls) pairs.push(['bridge_tls', String(form.tls)]);
    if (form.bridge_tls_ca !== b.ca) pairs.push(['bridge_tls_ca', form.bridge_tls_ca]);
    var last = form.enabled && !b.enabled ? [['bridge_enabled', 'true']] : [];
    if (!pairs.length && !last.length && form.password === null) {
      return say('ok', 'No bridge setting was changed; nothing to apply.');
    }
    action(function () {
      return api.setBridge(pairs, form.password, last).then(function (r) {
        state.bridgeDirty = false;
        if (r.refused.length) {
          say('bad', 'The daemon refused: ' + r.refused.map(function (x) {
            return labelText($(x[0] === 'bridge_enabled' ? 'bridge_enabled' : x[0])) + ' (' + x[1] + ')';
          }).join('; ') + '. ' + (r.saved ? 'The other changes were saved.' : 'The configuration file could not be written.'), r.text);
        } else if (!r.saved) {
          say('bad', 'The bridge settings were changed but the configuration file could not be written.', r.text);
        } else {
          say('ok', 'Bridge settings saved. Restart the broker to use them.');
        }
        return loadBridge(true);
      });
    });
  }

  function uploadBridgeCa(input) {
    var file = input.files && input.files[0];
    input.value = '';
    if (!file) return;
    readFile(file).then(function (bytes) {
      var body = uploadBody(bytes);
      if (body.length > PAGE.bodyLimit) return say('bad', 'Nothing was sent: "' + file.name + '" is too large for the camera.');
      if (new TextDecoder().decode(bytes).indexOf('-----BEGIN CERTIFICATE-----') < 0) {
        return say('bad', 'Nothing was sent: "' + file.name + '" is not a PEM certificate (-----BEGIN CERTIFICATE-----).');
      }
      return action(function () {
        return api.uploadBridgeCa(body).then(function (r) {
          if (r.answer !== 'true') throw new Problem('The CA certificate was not stored: ' + (r.answer || 'unexpected answer') + '.', r.text);
          say('ok', 'CA certificate "' + file.name + '" stored. Restart the broker to use it.');
        });
      });
    }).catch(fail);
  }

  // ---- TLS listener -------------------------------------------------------

  function loadTls(force) {
    return call([['getTlsXML']]).then(function (text) {
      var doc = singleResponse(text);
      var port = doc && child(doc, 'tls_listener');
      if (!/^\d+$/.test(port)) throw unexpected('to the TLS request', text);
      var t = { port: port };
      ['tls_require_certificate', 'certificate_in_place', 'key_matches', 'certificate_waiting_for_key'].forEach(function (k) { t[k] = child(doc, k) === 'true'; });
      ['subject', 'issuer', 'not_after', 'fingerprint_sha256', 'days_left'].forEach(function (k) { t[k] = child(doc, k) || ''; });
      state.tls = t;
      if (force || !state.tlsDirty) {
        state.tlsDirty = false;
        $('tls_listener').value = port;
        $('tls_require_certificate').checked = t.tls_require_certificate;
        markField('tls_listener', '');
      }
      renderTls();
    });
  }

  function renderTls() {
    var t = state.tls;
    var days = t.days_left === '' ? null : Number(t.days_left);
    var off = t.port === '0';
    var line = $('tls-state');
    line.textContent = off ? 'Off.' : 'Port ' + t.port + (t.key_matches ? '.' : ': off until a certificate and its key are in place.');
    line.className = off ? 'muted' : t.key_matches ? 'state-running' : 'state-stopped';
    var w = [];
    if (t.certificate_in_place && !t.key_matches) w.push('No key that matches the certificate is in place.');
    if (t.certificate_waiting_for_key) w.push('A new certificate waits for its key.');
    if (days !== null && days <= 30) w.push(days < 0 ? 'The certificate has expired.' : 'The certificate expires in ' + days + ' days.');
    $('tls-warning').textContent = w.join(' ');
    $('tls-warning').hidden = !w.length;
    $('tls-cert').hidden = !t.certificate_in_place;
    $('tls-subject').textContent = t.subject;
    $('tls-issuer').textContent = t.issuer;
    $('tls-expires').textContent = t.not_after + ' (' + days + ' days left)';
    $('tls-fingerprint').textContent = t.fingerprint_sha256;
  }

  function applyTls(ev) {
    ev.preventDefault();
    var t = state.tls;
    if (!t) return say('bad', 'The TLS settings have not been loaded yet; nothing was sent.');
    var port = $('tls_listener').value.trim();
    var req = $('tls_require_certificate').checked;
    var problem = !/^\d{1,5}$/.test(port) || (port !== '0' && (port < 1025 || port > 65534)) ? '0 (off) or a whole number from 1025 to 65534.' : '';
    markField('tls_listener', problem);
    if (problem) return say('bad', 'Nothing was sent. TLS port: ' + problem);
    var pairs = [];
    if (String(Number(port)) !== t.port) pairs.push(['tls_listener', String(Number(port))]);
    if (req !== t.tls_require_certificate) pairs.push(['tls_require_certificate', String(req)]);
    if (!pairs.length) return say('ok', 'No TLS setting was changed; nothing to apply.');
    return action(function () {
      return command(pairs.concat([['saveConfig']]), 'to the TLS settings').then(function (r) {
        state.tlsDirty = false;
        var refused = r.answers.slice(0, pairs.length).filter(function (a) { return a !== 'OK'; });
        if (refused.length) throw new Problem('Refused: ' + refused.join('; ').replace(/Failed: /g, '') + '.', r.text);
        if (r.answers[pairs.length] !== 'OK') throw new Problem('The configuration file could not be written.', r.text);
        say('ok', 'TLS settings saved. Restart the broker to use them.');
        return loadTls(true);
      });
    });
  }

  // The daemon checks the file and says why it refuses one.
  function uploadTls(button, input) {
    var file = input.files && input.files[0];
    input.value = '';
    if (!file) return;
    var what = 'The ' + button.dataset.what;
    readFile(file).then(function (bytes) {
      var body = uploadBody(bytes);
      if (body.length > PAGE.bodyLimit) return say('bad', 'Nothing was sent: "' + file.name + '" is too large for the camera.');
      return action(function () {
        return call([[button.dataset.key]], body).then(function (text) {
          var doc = singleResponse(text);
          var answer = doc ? doc.textContent : 'unexpected answer';
          if (answer !== 'true') throw new Problem(what + ' was not stored: ' + answer.replace(/^Failed: /, '') + '.', text);
          say('ok', what + ' "' + file.name + '" was stored.');
          return loadTls(false);
        });
      });
    }).catch(fail);
  }

  function initTls() {
    $('f-tls').addEventListener('submit', applyTls);
    $('f-tls').addEventListener('input', function () { state.tlsDirty = true; });
    each('#f-tls [data-key]', function (button) {
      var input = button.nextElementSibling;
      button.addEventListener('click', function () { input.click(); });
      input.addEventListener('change', function () { uploadTls(button, input); });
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
})();

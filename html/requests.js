'use strict';
// The page's requests: `api.*` sends commands to control.cgi and returns the
// daemon's answers as data (see state.js for the page's parts).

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

// A section's settings (PAGE.bridge, PAGE.tls) from its answer `doc`, by
// field name: a check box's as true or false, a secret's as whether one is
// set, a list's items (data-item) one a line, and for a field with a default
// (data-default) also <field>Default; `keys` holds the answer's element names
// in its order. Null when a setting is missing, a check box's is not true or
// false, or a number's (data-min) is not a whole number.
function readSettings(doc, settings) {
  if (!doc) return null;
  var out = { keys: Array.prototype.map.call(doc.children, function (el) { return el.nodeName; }) };
  var ok = settings.every(function (s) {
    var found = doc.getElementsByTagName(s.key);
    if (!found.length) return false;
    var value = found[0].textContent;
    var data = s.input.dataset;
    if (s.input.type === 'checkbox') {
      out[s.field] = value === 'true';
      return value === 'true' || value === 'false';
    }
    if ('secret' in data) out[s.field] = value === '******';
    else if (data.item) out[s.field] = Array.prototype.map.call(found[0].getElementsByTagName(data.item), function (t) { return t.textContent; }).join('\n');
    else out[s.field] = value;
    if ('default' in data) out[s.field + 'Default'] = child(doc, s.key + '_default') === 'true';
    return !('min' in data) || /^-?\d+$/.test(value);
  });
  return ok ? out : null;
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
  // Why the daemon would refuse the name for a new account, or '' when it takes it.
  checkUserName: function (name) {
    return call([['checkUserName', name]]).then(function (text) {
      var doc = singleResponse(text);
      if (doc && doc.textContent === 'OK') return '';
      if (doc && /^Failed: /.test(doc.textContent)) return doc.textContent.slice(8);
      throw unexpected('to the name check', text);
    });
  },

  access: function () {
    return call([['getAccessXML']]).then(function (text) {
      var access = parseAccess(text);
      if (!access) throw unexpected('to the topics request', text);
      return access;
    });
  },
  // The rules of an account, or (name null) of anonymous clients, in a POST
  // body so many fit: the new list, or a Problem with the daemon's reason
  // (marked `refused`).
  setAccess: function (name, rules) {
    var value = name === null ? rules : name + ':' + rules;
    return call([[name === null ? 'setAnonymousAccess' : 'setAccess']], uploadBody(new TextEncoder().encode(value))).then(function (text) {
      var access = parseAccess(text);
      var doc = !access && singleResponse(text);
      if (doc && /^Failed: /.test(doc.textContent)) {
        var refusal = new Problem(doc.textContent.slice(8), text);
        refusal.refused = true;
        throw refusal;
      }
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

  // After a save, what the daemon put in force: {restart (restart_required),
  // reload: {key: true where a saved change reaches the running broker by a
  // reload}} (getReloadXML).
  applied: function () {
    return call([['getConfigXML'], ['getReloadXML']]).then(function (text) {
      var list = parseAnswers(text);
      if (!list || list.length !== 2 || list[1].nodeName !== 'response' || child(list[0], 'restart_required') === null) {
        throw unexpected('to the settings request', text);
      }
      var reload = {};
      Array.prototype.forEach.call(list[1].children, function (el) { reload[el.nodeName] = el.textContent === 'true'; });
      return { restart: child(list[0], 'restart_required') === 'true', reload: reload };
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

  // The bridge's settings (readSettings) and link: {<field>..., keys,
  // caUploaded, connected, since, lastError}.
  bridge: function () {
    return call([['getBridgeXML']]).then(function (text) {
      var doc = singleResponse(text);
      var b = readSettings(doc, PAGE.bridge);
      if (!b) throw unexpected('to the bridge request', text);
      b.caUploaded = child(doc, 'bridge_ca_uploaded') === 'true';
      b.connected = child(doc, 'connected') === 'true';
      b.since = child(doc, 'connected_since') || '';
      b.lastError = child(doc, 'last_error') || '';
      return b;
    });
  },

  // Sets the bridge's [key, value] pairs in order, the `secret` pair (when
  // not null) in a POST body so it stays out of the web server's log, then
  // `last` pairs, then saves: {refused: [[key, reason]], saved, text}.
  setBridge: function (pairs, secret, last) {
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
      if (secret === null) return;
      var body = uploadBody(new TextEncoder().encode(secret[1]));
      return call([[secret[0]]], body).then(function (text) {
        var doc = singleResponse(text);
        if (!doc) throw unexpected('to the bridge password', text);
        check([[secret[0]]], { answers: [doc.textContent], text: text });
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

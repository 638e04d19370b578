'use strict';
// The TLS listener section: its port and client certificates, and the upload
// of its certificate, key and client CA (see state.js for the page's parts).

// ---- TLS listener -------------------------------------------------------

// The settings (readSettings) and the files in place, by element name.
function loadTls(force) {
  return call([['getTlsXML']]).then(function (text) {
    var doc = singleResponse(text);
    var t = readSettings(doc, PAGE.tls);
    if (!t) throw unexpected('to the TLS request', text);
    ['certificate_in_place', 'key_matches', 'certificate_waiting_for_key'].forEach(function (k) { t[k] = child(doc, k) === 'true'; });
    ['subject', 'issuer', 'not_after', 'fingerprint_sha256', 'days_left'].forEach(function (k) { t[k] = child(doc, k) || ''; });
    state.tls = t;
    if (force || !state.tlsDirty) {
      state.tlsDirty = false;
      fillSection(PAGE.tls, t);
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
  var portSetting = settingOf(PAGE.tls, 'port');
  var requireSetting = settingOf(PAGE.tls, 'requireCertificate');
  var input = portSetting.input;
  var port = input.value.trim();
  var req = requireSetting.input.checked;
  var problem = !/^\d{1,5}$/.test(port) || (port !== '0' && rangeProblem(markupRange(input), port))
    ? '0 (off) or a whole number from ' + input.dataset.min + ' to ' + input.dataset.max + '.' : '';
  markField(portSetting.key, problem);
  if (problem) return say('bad', 'Nothing was sent. TLS port: ' + problem);
  var pairs = [];
  if (String(Number(port)) !== t.port) pairs.push([portSetting.key, String(Number(port))]);
  if (req !== t.requireCertificate) pairs.push([requireSetting.key, String(req)]);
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

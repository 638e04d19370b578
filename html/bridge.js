'use strict';
// The bridge section: the operator's changes to the link to a central broker
// and its CA certificate (see state.js for the page's parts).

// ---- bridge ---------------------------------------------------------------

var BRIDGE_FIELDS = ['bridge_address', 'bridge_port', 'bridge_remote_username', 'bridge_remote_password',
  'bridge_client_id', 'bridge_topics', 'bridge_tls_ca'];

// The markup holds the port's range; every other check is the daemon's, which
// answers each refused setting with its reason.
function bridgePortProblem(text) {
  return rangeProblem(markupRange($('bridge_port')), text);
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
  var portProblem = bridgePortProblem(form.bridge_port);
  BRIDGE_FIELDS.forEach(function (key) { markField(key, key === 'bridge_port' ? portProblem : ''); });
  if (portProblem) {
    $('bridge_port').focus();
    return say('bad', 'Nothing was sent. ' + labelText($('bridge_port')) + ': ' + portProblem);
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
      // A refused value stays in the form, marked with the daemon's reason.
      state.bridgeDirty = r.refused.length > 0;
      r.refused.forEach(function (x) { if (BRIDGE_FIELDS.indexOf(x[0]) >= 0) markField(x[0], x[1]); });
      if (r.refused.length) {
        say('bad', 'The daemon refused: ' + r.refused.map(function (x) {
          return labelText($(x[0] === 'bridge_enabled' ? 'bridge_enabled' : x[0])) + ' (' + x[1] + ')';
        }).join('; ') + '. ' + (r.saved ? 'The other changes were saved.' : 'The configuration file could not be written.'), r.text);
      } else if (!r.saved) {
        say('bad', 'The bridge settings were changed but the configuration file could not be written.', r.text);
      } else {
        say('ok', 'Bridge settings saved. Restart the broker to use them.');
      }
      return loadBridge(!r.refused.length);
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
    return action(function () {
      return api.uploadBridgeCa(body).then(function (r) {
        // The daemon checks the file and says why it refuses one.
        if (r.answer !== 'true') {
          throw new Problem('The CA certificate was not stored: ' + (r.answer || 'unexpected answer').replace(/^Failed: /, '') + '.', r.text);
        }
        say('ok', 'CA certificate "' + file.name + '" stored. Restart the broker to use it.');
      });
    });
  }).catch(fail);
}

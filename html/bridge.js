'use strict';
// The bridge section: the operator's changes to the link to a central broker
// and its CA certificate (see state.js for the page's parts).

// ---- bridge ---------------------------------------------------------------

// A setting's value in the form as the daemon takes it: a check box's as
// true or false, a text field's trimmed unless its spaces count.
function formValue(s) {
  var input = s.input;
  if (input.type === 'checkbox') return String(input.checked);
  if (input.type === 'text' && !('spaces' in input.dataset)) return input.value.trim();
  return input.value;
}

// The form's value differs from the setting in the last answer `b`.
function bridgeChanged(s, b, value) {
  var data = s.input.dataset;
  if (s.input.type === 'checkbox') return value !== String(b[s.field]);
  if (data.item) return value.replace(/\s+$/, '') !== b[s.field];
  if ('default' in data) return value !== (b[s.field + 'Default'] ? '' : b[s.field]);
  return value !== b[s.field];
}

function applyBridge(ev) {
  ev.preventDefault();
  var b = state.bridge;
  if (!b) return say('bad', 'The bridge settings have not been loaded yet; nothing was sent.');
  // The markup holds the ranges; every other check is the daemon's, which
  // answers each refused setting with its reason.
  var bad = null;
  PAGE.bridge.forEach(function (s) {
    if (!$(s.key + '-err')) return;
    var problem = 'min' in s.input.dataset ? rangeProblem(markupRange(s.input), s.input.value) : '';
    markField(s.key, problem);
    if (problem && !bad) bad = { setting: s, problem: problem };
  });
  if (bad) {
    bad.setting.input.focus();
    return say('bad', 'Nothing was sent. ' + labelText(bad.setting.input) + ': ' + bad.problem);
  }
  // In the daemon's order of its settings. Switching off goes first,
  // switching on last, so the daemon never holds an enabled bridge that is
  // half set; the secret travels alone, in a request body.
  var toggle = settingWith(PAGE.bridge, 'switch');
  var secret = settingWith(PAGE.bridge, 'secret');
  var on = toggle.input.checked;
  var pairs = [];
  if (!on && b[toggle.field]) pairs.push([toggle.key, 'false']);
  PAGE.bridge.slice().sort(function (x, y) {
    return b.keys.indexOf(x.key) - b.keys.indexOf(y.key);
  }).forEach(function (s) {
    if (s === toggle || s === secret) return;
    var value = formValue(s);
    if (bridgeChanged(s, b, value)) pairs.push([s.key, value]);
  });
  var last = on && !b[toggle.field] ? [[toggle.key, 'true']] : [];
  var secretPair = secret.input.value === '' ? null : [secret.key, secret.input.value];
  if (!pairs.length && !last.length && !secretPair) {
    return say('ok', 'No bridge setting was changed; nothing to apply.');
  }
  action(function () {
    return api.setBridge(pairs, secretPair, last).then(function (r) {
      // A refused value stays in the form, marked with the daemon's reason.
      state.bridgeDirty = r.refused.length > 0;
      r.refused.forEach(function (x) { if ($(x[0] + '-err')) markField(x[0], x[1]); });
      if (r.refused.length) {
        say('bad', 'The daemon refused: ' + r.refused.map(function (x) {
          return labelText($(x[0])) + ' (' + x[1] + ')';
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

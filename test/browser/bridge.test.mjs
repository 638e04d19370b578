// The page's bridge section in a real browser: a second mosquitto plays the
// central broker; the operator sets the bridge up and a message crosses.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { System, eventually, freePort, start, stop, expectMessage, clearMessage } from './harness.mjs';

const sys = new System();
const hub = { user: 'hub', password: 'hub-Pass 7' };
let central = null;
let centralPort = 0;
let page = null;
let centralDir = '';

before(async () => {
  await sys.start();
  centralPort = await freePort();
  const dir = centralDir = path.join(sys.work, 'central');
  fs.mkdirSync(dir);
  execFileSync('mosquitto_passwd', ['-c', '-b', path.join(dir, 'users.txt'), hub.user, hub.password]);
  fs.writeFileSync(path.join(dir, 'central.conf'),
    `listener ${centralPort} 127.0.0.1\nallow_anonymous false\npassword_file ${path.join(dir, 'users.txt')}\n`);
  central = start('central', 'mosquitto', ['-c', path.join(dir, 'central.conf')], { cwd: dir },
    path.join(dir, 'central.log'));
}, { timeout: 120000 });

after(async () => {
  if (page) await page.close().catch(() => {});
  if (central) await stop(central, 'SIGTERM');
  await sys.stopAll();
}, { timeout: 60000 });

// One message received at 127.0.0.1:port, or '' after the wait.
function receiveOne(port, user, password, topic) {
  return new Promise((resolve) => {
    execFile('mosquitto_sub', ['-h', '127.0.0.1', '-p', String(port), '-u', user, '-P', password,
      '-t', topic, '-C', '1', '-W', '20', '-v'], { timeout: 30000 }, (err, stdout) => resolve(String(stdout).trim()));
  });
}

function publish(port, user, password, topic, message) {
  return new Promise((resolve) => {
    execFile('mosquitto_pub', ['-h', '127.0.0.1', '-p', String(port), '-u', user, '-P', password,
      '-t', topic, '-m', message, '-q', '1'], { timeout: 10000 }, (err) => resolve(!err));
  });
}

// The message expected, then hidden so that the next one can be awaited.
async function message(kind, pattern) {
  await expectMessage(page, kind, pattern);
  await clearMessage(page);
}

test('the operator sets up the bridge from the page and a message crosses', async () => {
  page = await sys.openPage();
  await page.waitForSelector('#bridge-link:not(:empty)');
  assert.match(await page.textContent('#bridge-link'), /^Off/);

  // A port outside the markup's range is refused in the page: nothing about
  // the bridge is sent.
  const sentBefore = page.controlRequests.length;
  await page.check('#bridge_enabled');
  await page.fill('#bridge_address', '127.0.0.1');
  await page.fill('#bridge_port', '0');
  await page.fill('#bridge_topics', 'cam/# sideways 1');
  await page.click('#btn-bridge');
  await message('bad', /Nothing was sent\. Port: Must be a whole number from 1 to 65535; 0 is too small/);
  assert.ok(page.controlRequests.slice(sentBefore).every((r) => !/bridge_/.test(r.query)));

  // A bad rule is the daemon's to refuse: its reason marks the field, which
  // keeps the text, and the bridge stays off.
  await page.fill('#bridge_port', String(centralPort));
  await page.click('#btn-bridge');
  await message('bad', /The daemon refused: Topics .*topic rule 1: the direction must be out, in or both.*Forward messages .*set at least one topic rule first/);
  assert.match(await page.textContent('#bridge_topics-err'), /topic rule 1: the direction must be out, in or both/);
  assert.equal(await page.inputValue('#bridge_topics'), 'cam/# sideways 1');
  assert.match(await page.textContent('#bridge-link'), /^Off/);

  await page.fill('#bridge_port', String(centralPort));
  await page.fill('#bridge_topics', 'cam/# out 1\ncmd/# in 1');
  await page.fill('#bridge_remote_username', hub.user);
  await page.fill('#bridge_remote_password', hub.password);
  await page.click('#btn-bridge');
  await message('ok', /Bridge settings saved\. Restart the broker/);
  await page.waitForSelector('#banner-restart:not([hidden])');
  await page.click('#btn-restart');
  await message('ok', /restarted/);
  await page.waitForSelector('#banner-restart[hidden]', { state: 'attached' });
  await eventually(async () => /^Connected to 127\.0\.0\.1:\d+ since /.test(await page.textContent('#bridge-link')),
    'the page to show the link', 30000);

  // The password travelled only in a POST body, and shows nowhere.
  const requests = page.controlRequests.filter((r) => /bridge_/.test(r.query));
  assert.ok(requests.every((r) => !r.query.includes(encodeURIComponent(hub.password)) && !r.query.includes('Pass')));
  assert.ok(requests.some((r) => r.method === 'POST' && r.query === 'bridge_remote_password'));
  assert.equal(await page.inputValue('#bridge_remote_password'), '');
  assert.equal(await page.getAttribute('#bridge_remote_password', 'placeholder'), 'unchanged');
  assert.ok(!(await page.textContent('body')).includes(hub.password));

  // A message crosses each way (published again until the subscriber, started
  // alongside, has it).
  async function crosses(received, send) {
    let got = null;
    received.then((text) => { got = text; });
    await eventually(async () => got !== null || (await send() && false), 'the message to cross', 25000);
    return got;
  }
  assert.equal(await crosses(receiveOne(centralPort, hub.user, hub.password, 'cam/#'),
    () => publish(sys.brokerPort, sys.probe.user, sys.probe.password, 'cam/door', 'opened')), 'cam/door opened');
  assert.equal(await crosses(receiveOne(sys.brokerPort, sys.probe.user, sys.probe.password, 'cmd/#'),
    () => publish(centralPort, hub.user, hub.password, 'cmd/light', 'on')), 'cmd/light on');
  assert.deepEqual(page.problems, []);
});

// The header tells the bridge's state beside the broker's, and the page tells
// times as local dates and hours where the broker writes epoch seconds.
test('the header follows the link, and errors and the log show local times', async () => {
  await page.reload();
  await page.waitForSelector('#users-body tr');
  await eventually(async () => (await page.textContent('#pill-bridge')) === 'Bridge connected',
    'the header to show the link up', 30000);
  assert.equal(await page.textContent('#pill'), 'Broker running');
  assert.ok(await page.isHidden('#bridge-error'));
  assert.match(await page.textContent('#bridge-ca-state'), /^No CA certificate is uploaded/);

  // A file that is no certificate: the daemon's reason, nothing stored.
  await page.setInputFiles('#file-bridge-ca', { name: 'ca.txt', mimeType: 'text/plain', buffer: Buffer.from('not a certificate\n') });
  await message('bad', /The CA certificate was not stored: the file is not a PEM certificate \(-----BEGIN CERTIFICATE-----/);
  assert.match(await page.textContent('#bridge-ca-state'), /^No CA certificate is uploaded/);

  await stop(central, 'SIGTERM');
  central = null;
  await eventually(async () => (await page.textContent('#pill-bridge')) === 'Bridge not connected',
    'the header to show the link down', 60000);
  const error = await eventually(async () => {
    const text = await page.textContent('#bridge-error');
    return /cannot be reached/.test(text) && text;
  }, 'the page to say the central broker cannot be reached', 60000);
  assert.match(error, new RegExp('^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d: The central broker at 127\\.0\\.0\\.1:' + centralPort + ' cannot be reached'));
  assert.doesNotMatch(error, /\b\d{10}\b/);

  // The log view: each of the broker's lines under the browser's local time of its epoch.
  const raw = await sys.control('getBrokerLog');
  const first = /^(\d{10}): (.*)$/m.exec(raw);
  assert.ok(first, raw);
  await page.click('#bk-log-box summary');
  await page.waitForFunction(() => !/^(The broker has written|–)/.test(document.getElementById('bk-log').textContent));
  const shown = await page.textContent('#bk-log');
  const local = await page.evaluate((epoch) => {
    const d = new Date(epoch * 1000);
    const two = (n) => String(n).padStart(2, '0');
    return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
  }, Number(first[1]));
  assert.ok(shown.includes(local + ': ' + first[2]), shown);
  assert.doesNotMatch(shown, /^\d{10}: /m);

  central = start('central', 'mosquitto', ['-c', path.join(centralDir, 'central.conf')], { cwd: centralDir },
    path.join(centralDir, 'central-2.log'));
  await eventually(async () => (await page.textContent('#pill-bridge')) === 'Bridge connected',
    'the header to show the link up again', 90000);
  assert.ok(await page.isHidden('#bridge-error'));
  assert.deepEqual(page.problems, []);
});

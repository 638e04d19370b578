// The operator page in a real browser, against nginx, the daemon and the broker.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  System, mqtt, eventually, freePort, pageSize, outputDir, SERIAL, useSystem,
  clearMessage as clearPageMessage, expectMessage as expectPageMessage
} from './harness.mjs';

const sys = new System();
let page = null;

useSystem(sys, () => { const p = page; page = null; return p; }, { settleMs: 300 });

// ---- helpers --------------------------------------------------------------

const clearMessage = () => clearPageMessage(page);
const expectMessage = (kind, pattern) => expectPageMessage(page, kind, pattern);

async function bannerShown(id, shown) {
  await page.waitForFunction(([sel, want]) => document.getElementById(sel).hidden !== want, [id, shown], { timeout: 15000 });
}

async function restartFromBanner() {
  await bannerShown('banner-restart', true);
  await clearMessage();
  await page.click('#btn-restart');
  await expectMessage('ok', /restarted/);
  await bannerShown('banner-restart', false);
}

async function accountNames() {
  return page.$$eval('#users-body td.name', (cells) => cells.map((c) => c.textContent));
}

function confLine(key) {
  const m = fs.readFileSync(sys.configPath, 'utf8').match(new RegExp('^' + key + ' (.*)$', 'm'));
  return m && m[1];
}

async function confirmDialog(textPattern) {
  await page.waitForSelector('#dlg[open]');
  assert.match(await page.textContent('#dlg-text'), textPattern);
  await page.click('#dlg-ok');
  await page.waitForSelector('#dlg', { state: 'hidden' });
}

async function expectRefused(port, user, password) {
  await eventually(async () => {
    const r = await mqtt(port, user, password);
    return !r.ok && /not authori[sz]ed/i.test(r.text);
  }, `the broker to refuse ${user}`);
}

// ---- tests ----------------------------------------------------------------

test('the page is small, loads nothing from outside, and reads well at 1280 and 360 px', async () => {
  const size = pageSize();
  console.log(`page size: ${size} bytes in html/`);
  // No framework, nothing minified: the whole page with its broker panel, log
  // view and its bridge, TLS and topic sections stays well under what the
  // camera's flash spares.
  assert.ok(size < 128 * 1024, `page is ${size} bytes`);

  page = await sys.openPage({ width: 1280, height: 900 });
  assert.equal(await page.textContent('#st-broker'), 'Running');
  assert.equal(await page.textContent('#st-sn'), SERIAL);
  assert.match(await page.textContent('#mem-total'), /^\d+(\.\d)? [MG]B$/);
  assert.ok((await accountNames()).includes(sys.probe.user));
  const body = await page.textContent('body');
  assert.ok(!body.includes('$7$'), 'a password hash is shown');
  await page.screenshot({ path: path.join(outputDir, 'page-1280.png'), fullPage: true });

  await page.setViewportSize({ width: 360, height: 740 });
  await page.waitForTimeout(300);
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(overflow <= 360, `the page is ${overflow} px wide at 360 px`);
  await page.screenshot({ path: path.join(outputDir, 'page-360.png'), fullPage: true });
  console.log(`screenshots: ${path.join(outputDir, 'page-1280.png')} and page-360.png`);
});

test('out-of-range values are refused in the page and nothing is sent', async () => {
  const before = await sys.control('getConfigXML');
  const cases = [
    ['listener', '1024', /1025 to 65534.*too small/],
    ['listener', '65535', /1025 to 65534.*too large/],
    ['listener', '18a3', /1025 to 65534.*not one/],
    ['max_packet_size', '20', /21 to 65534/],
    ['memory_limit', '25000001', /0 to 24999999/],
    ['max_connections', '-2', /-1 to 65534/],
    ['max_connections', '', /-1 to 65534/]
  ];
  page = await sys.openPage();
  for (const [field, value, why] of cases) {
    await page.reload();
    await page.waitForSelector('#users-body tr');
    page.controlRequests.length = 0;
    await page.fill('#' + field, value);
    await page.click('#btn-apply');
    await expectMessage('bad', /^Nothing was sent/);
    assert.match(await page.textContent(`#${field}-err`), why, `${field}=${value}`);
    assert.equal(await page.getAttribute('#' + field, 'aria-invalid'), 'true');
    assert.equal(await page.evaluate(() => document.activeElement.id), field);
    await page.waitForTimeout(200);
    const sent = page.controlRequests.filter((r) => !/^(getStatusXML|getConfigXML|getUsersXML)$/.test(r.query));
    assert.deepEqual(sent, [], `${field}=${value} was sent`);
  }
  assert.equal(await sys.control('getConfigXML'), before);
});

test('listener: change in the form, save and restart from the banners, a client connects on the new port', async () => {
  page = await sys.openPage();
  // A change made by another client is not saved yet: the page must say so at its next refresh.
  assert.equal(await sys.control('max_connections=77'), '<response>OK</response>');
  await bannerShown('banner-save', true);
  await clearMessage();
  await page.click('#btn-save');
  await expectMessage('ok', /saved/);
  await bannerShown('banner-save', false);
  assert.equal(confLine('max_connections'), '77');
  assert.equal(await page.inputValue('#max_connections'), '77');

  const oldPort = sys.brokerPort;
  const newPort = await freePort();
  await page.fill('#listener', String(newPort));
  await clearMessage();
  await page.click('#btn-apply');
  await expectMessage('ok', /applied and saved\. Listener port: needs a restart\.$/);
  // The port changes; the file's bind address stays.
  assert.equal(confLine('listener'), `${newPort} 127.0.0.1`);
  await restartFromBanner();
  sys.brokerPort = newPort;

  await eventually(async () => (await mqtt(newPort, sys.probe.user, sys.probe.password)).ok, 'a client on the new port');
  assert.equal((await mqtt(oldPort, sys.probe.user, sys.probe.password)).ok, false, 'the old port still answers');
  assert.equal(await page.textContent('#st-broker'), 'Running');
});

test('persistence: on, with a line on what it keeps; switched off in the form, the file says so', async () => {
  page = await sys.openPage();
  assert.equal(await page.isChecked('#persistence'), true);
  assert.match(await page.textContent('#persistence-hint'), /retained messages.*queued.*bridge/);
  await page.uncheck('#persistence');
  await clearMessage();
  await page.click('#btn-apply');
  await expectMessage('ok', /applied and saved/);
  assert.equal(confLine('persistence'), 'false');
  assert.equal(confLine('persistence_location'), null);
  // Back on, and the broker restarted: the tests after this one start with no flag raised.
  assert.equal(await sys.control('persistence=true&saveConfig&mqtt_stop&mqtt_start'), '<response>OK</response>'.repeat(4));
  assert.equal(confLine('persistence_location'), 'localdata/');
});

test('users: an account added in the page connects at once, and is refused once deleted', async () => {
  const user = 'alice';
  const password = 'S3cret pass:+&=%';
  page = await sys.openPage();
  await page.fill('#nu-name', user);
  await page.fill('#nu-pass', password);
  await page.fill('#nu-pass2', password);
  await clearMessage();
  await page.click('#btn-adduser');
  await expectMessage('ok', /"alice" added/);
  assert.ok((await accountNames()).includes(user));
  assert.equal(await page.inputValue('#nu-pass'), '');
  await bannerShown('banner-restart', false);
  await eventually(async () => (await mqtt(sys.brokerPort, user, password)).ok, 'alice to connect');
  await expectRefused(sys.brokerPort, user, 'wrong');

  const newPassword = 'n3w;pass word';
  await clearMessage();
  await page.click(`button[aria-label="Change the password of ${user}"]`);
  await page.fill('#dlg-p1', newPassword);
  await page.fill('#dlg-p2', newPassword + 'x');
  await page.click('#dlg-ok');
  assert.match(await page.textContent('#dlg-err'), /differ/);
  await page.fill('#dlg-p2', newPassword);
  await page.click('#dlg-ok');
  await expectMessage('ok', /Password of "alice" changed/);
  await bannerShown('banner-restart', false);
  await eventually(async () => (await mqtt(sys.brokerPort, user, newPassword)).ok, 'alice to connect with the new password');
  await expectRefused(sys.brokerPort, user, password);

  await clearMessage();
  await page.click(`button[aria-label="Delete ${user}"]`);
  await confirmDialog(/Delete the account "alice"/);
  await expectMessage('ok', /"alice" deleted/);
  assert.ok(!(await accountNames()).includes(user));
  await bannerShown('banner-restart', false);
  await expectRefused(sys.brokerPort, user, newPassword);
  assert.ok((await mqtt(sys.brokerPort, sys.probe.user, sys.probe.password)).ok);
});

test('hostile account names from an uploaded user file show literally and run nothing', async () => {
  const original = fs.readFileSync(sys.usersPath, 'utf8');
  const probeLine = original.split('\n').find((l) => l.startsWith(sys.probe.user + ':'));
  const hash = probeLine.slice(probeLine.indexOf(':') + 1);
  const hostile = [
    '<img src=x onerror=alert(1)>',
    '<script>alert(2)</script>',
    '"><svg onload=alert(3)>',
    'a&amp;b<i>c</i>'
  ];
  const upload = path.join(outputDir, 'hostile-users.txt');
  fs.writeFileSync(upload, original + hostile.map((n) => `${n}:${hash}\n`).join(''));

  page = await sys.openPage();
  await clearMessage();
  await page.setInputFiles('#file-users', upload);
  await confirmDialog(/users\.txt .*replaced by "hostile-users\.txt"/);
  await expectMessage('ok', /users\.txt was replaced/);
  assert.equal(await page.textContent('#msg-detail'), '<response>true</response>');
  await page.waitForFunction((n) => document.querySelectorAll('#users-body tr').length === n, hostile.length + 2);
  await page.waitForTimeout(500);

  const names = await accountNames();
  for (const name of hostile) assert.ok(names.includes(name), `${name} not shown literally`);
  assert.equal(await page.locator('img, svg, i, script:not([src])').count(), 0, 'markup from a name reached the page');

  // The page can delete such an account, and its dialog shows the name as text.
  await clearMessage();
  await page.click(`button[aria-label="Delete ${hostile[0]}"]`);
  await confirmDialog(/Delete the account "<img src=x onerror=alert\(1\)>"/);
  await expectMessage('ok', /deleted/);
  assert.ok(!(await accountNames()).includes(hostile[0]));

  const restore = 'data:text/plain;base64,' + Buffer.from(original).toString('base64').replace(/\+/g, '%2B');
  assert.equal(await sys.control('uploadUsersBase64', restore), '<response>true</response>');
  assert.equal(fs.readFileSync(sys.usersPath, 'utf8'), original);
});

test('backup: a downloaded configuration uploads back unchanged apart from line ends', async () => {
  // A comment whose base64 form holds "+" and "/", and bytes above 0x7f.
  let extra = '# round trip >>>??? café';
  const original = () => fs.readFileSync(sys.configPath, 'utf8');
  while (!/\+.*\/|\/.*\+/.test(Buffer.from(original() + extra + '\n').toString('base64'))) extra += '>';
  fs.appendFileSync(sys.configPath, extra + '\n');
  const onDisk = fs.readFileSync(sys.configPath);

  page = await sys.openPage();
  await clearMessage();
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#dl-config')]);
  assert.equal(download.suggestedFilename(), 'mosquitto.conf');
  const saved = path.join(outputDir, 'downloaded-mosquitto.conf');
  await download.saveAs(saved);
  const got = fs.readFileSync(saved);
  assert.ok(got.includes('\r\n'), 'the download has CR LF line ends');
  assert.ok(got.toString('latin1').replace(/\r\n/g, '\n') === onDisk.toString('latin1'), 'download differs from the file');
  await expectMessage('ok', /Downloaded mosquitto\.conf/);

  const [users] = await Promise.all([page.waitForEvent('download'), page.click('#dl-users')]);
  assert.equal(users.suggestedFilename(), 'users.txt');
  const usersText = fs.readFileSync(await users.path(), 'utf8');
  assert.equal(usersText.replace(/\r\n/g, '\n'), fs.readFileSync(sys.usersPath, 'utf8'));

  fs.writeFileSync(sys.configPath, 'listener 1\n');
  page.controlRequests.length = 0;
  await clearMessage();
  await page.setInputFiles('#file-config', saved);
  await confirmDialog(/mosquitto\.conf on the camera will be replaced by "downloaded-mosquitto\.conf"/);
  await expectMessage('ok', /mosquitto\.conf was replaced/);
  assert.equal(await page.textContent('#msg-detail'), '<response>true</response>');
  const post = page.controlRequests.find((r) => r.query === 'uploadConfigBase64');
  assert.ok(post && post.method === 'POST', 'the upload was not a POST');
  assert.ok(post.body.startsWith('data:text/plain;base64,') && !post.body.includes('+'), 'a bare "+" in the body');
  assert.ok(post.body.includes('%2B'));
  assert.ok(fs.readFileSync(sys.configPath).equals(onDisk), 'the uploaded file differs from the original');
  await bannerShown('banner-restart', true);
});

test('stop and start: the buttons stop and start the real broker', async () => {
  page = await sys.openPage();
  assert.equal(await page.isDisabled('#btn-start'), true);
  await clearMessage();
  await page.click('#btn-stop');
  await expectMessage('ok', /Broker stopped/);
  await page.waitForSelector('#st-broker.state-stopped');
  assert.equal(await page.textContent('#pill'), 'Broker stopped');
  await eventually(async () => !(await mqtt(sys.brokerPort, sys.probe.user, sys.probe.password)).ok, 'the broker to stop');

  await clearMessage();
  await page.click('#btn-start');
  await expectMessage('ok', /Broker started/);
  await page.waitForSelector('#st-broker.state-running');
  await eventually(async () => (await mqtt(sys.brokerPort, sys.probe.user, sys.probe.password)).ok, 'the broker to start');
});

test('log levels: both selects reach the configuration file, the broker level is in force at once', async () => {
  page = await sys.openPage();
  const pid = (await sys.control('getBrokerXML')).match(/<pid>(\d+)<\/pid>/)[1];
  await page.selectOption('#DEBUG_LEVEL', '3');
  await page.selectOption('#MOSQUITTO_DEBUG_LEVEL', '2');
  page.controlRequests.length = 0;
  await clearMessage();
  await page.click('#btn-logs');
  await expectMessage('ok', /^Log levels set and saved\. The broker's level: in force now\.$/);
  assert.ok(page.controlRequests.some((r) => r.query === 'DEBUG_LEVEL=3&MOSQUITTO_DEBUG_LEVEL=2'));
  const text = fs.readFileSync(sys.configPath, 'utf8');
  assert.match(text, /^# DEBUG_LEVEL = 3$/m);
  assert.match(text, /^# MOSQUITTO_DEBUG_LEVEL = 2$/m);
  assert.match(text, /^log_type warning$/m);
  await page.reload();
  await page.waitForFunction(() => document.getElementById('MOSQUITTO_DEBUG_LEVEL').value === '2');
  assert.equal(await page.inputValue('#DEBUG_LEVEL'), '3');
  // Reloaded by the broker it was: no restart asked for.
  assert.equal(await page.isHidden('#banner-restart'), true);
  assert.match(await sys.control('getBrokerXML'), new RegExp(`<pid>${pid}</pid>`));
  assert.ok((await mqtt(sys.brokerPort, sys.probe.user, sys.probe.password)).ok, 'the broker after the reload');
});

test('settings: each saved change is "in force now" or "needs a restart" as the daemon says', async () => {
  page = await sys.openPage();
  const pid = (await sys.control('getBrokerXML')).match(/<pid>(\d+)<\/pid>/)[1];
  assert.equal((await mqtt(sys.brokerPort)).ok, false, 'anonymous clients get in before the change');

  // Taken by a reload: in force on the broker that runs.
  await page.fill('#max_connections', '60');
  await page.check('#allow_anonymous');
  await clearMessage();
  await page.click('#btn-apply');
  await expectMessage('ok', /^Settings applied and saved\. Maximum connections: in force now\. Allow anonymous clients: in force now\.$/);
  await eventually(async () => (await mqtt(sys.brokerPort)).ok, 'an anonymous client after the save');
  assert.match(await sys.control('getBrokerXML'), new RegExp(`<pid>${pid}</pid>`));
  await page.waitForTimeout(300);
  assert.equal(await page.isHidden('#banner-restart'), true);

  // A size the broker takes only at a start holds back the one beside it.
  await page.fill('#max_packet_size', '6000');
  await page.fill('#max_connections', '61');
  await clearMessage();
  await page.click('#btn-apply');
  await expectMessage('ok', /^Settings applied and saved\. Maximum packet size: needs a restart\. Maximum connections: needs a restart\.$/);
  await restartFromBanner();
  assert.equal(confLine('max_packet_size'), '6000');
  // Left as the other tests expect it.
  assert.equal(await sys.control('allow_anonymous=false&saveConfig'), '<response>OK</response><response>OK</response>');
});

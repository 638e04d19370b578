// A page of another origin, open in the operator's browser, tries to take the
// broker over through the control interface: an <img> GET that adds an
// account, a no-cors POST that uploads a configuration letting anonymous
// clients in, a GET that writes the query value as the file, and a restart.
// The daemon refuses each one; the operator's own page keeps working. Then the
// same on plain http, where Chromium sends neither Origin nor Sec-Fetch-* with
// a GET (the camera as http://camera.test, the attacker as http://attacker.test),
// and in strict mode, where even a typed URL needs same-origin proof.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import net from 'node:net';
import { System, mqtt, eventually, freePort, renderTemplate, sleep, ATTACKER_HOST, ATTACKER_ADDRESS } from './harness.mjs';

const sys = new System();
let attacker = null;
let httpAttacker = null;

function portOpen(port, host = '127.0.0.1') {
  return new Promise((resolve) => {
    const sock = net.connect({ host, port });
    sock.once('connect', () => { sock.destroy(); resolve(true); });
    sock.once('error', () => resolve(false));
  });
}

// The attacker's server: another nginx, serving `page` as its index.
async function startAttacker(name, address, host, page) {
  const dir = path.join(sys.work, name);
  const html = path.join(dir, 'html');
  fs.mkdirSync(path.join(dir, 'nginx-temp'), { recursive: true });
  fs.mkdirSync(html);
  const port = await freePort();
  fs.writeFileSync(path.join(html, 'index.html'), page);
  const conf = path.join(dir, 'nginx.conf');
  fs.writeFileSync(conf, renderTemplate('test/browser/attacker_nginx.conf.in', { ADDRESS: address, PORT: port, RUN_DIR: dir, HTML_DIR: html }));
  const log = fs.openSync(path.join(dir, 'nginx.log'), 'a');
  const child = spawn('nginx', ['-p', dir, '-e', path.join(dir, 'nginx-error.log'), '-c', conf],
    { cwd: dir, stdio: ['ignore', log, log] });
  fs.closeSync(log);
  if (process.env.QEV_BROWSER_PIDFILE && child.pid) fs.appendFileSync(process.env.QEV_BROWSER_PIDFILE, child.pid + '\n');
  process.on('exit', () => { if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL'); });
  await eventually(() => portOpen(port, address), 'the attacker nginx to listen');
  return { child, url: `http://${host}:${port}/` };
}

async function stopAttacker(a) {
  if (a && a.child.exitCode === null) {
    const exited = new Promise((resolve) => a.child.once('exit', resolve));
    a.child.kill('SIGQUIT');
    await Promise.race([exited, sleep(10000)]);
    if (a.child.exitCode === null) a.child.kill('SIGKILL');
  }
}

// A page of another origin on 127.0.0.1: the browser marks its requests.
function markedAttackPage(cameraUrl, brokerPort) {
  const control = cameraUrl + 'control.cgi';
  const config = `allow_anonymous true\nlistener ${brokerPort} 127.0.0.1\n`;
  return `<!doctype html>
<html><body>
<img src="${control}?addUser=mallory%3AEvil-Pass1">
<script>
const control = ${JSON.stringify(control)};
function img(query) {
  return new Promise((resolve) => {
    const i = new Image();
    i.onload = i.onerror = resolve;
    i.src = control + '?' + query;
  });
}
(async () => {
  await fetch(control + '?uploadConfigBase64', { mode: 'no-cors', method: 'POST',
    body: 'data:text/plain;base64,' + btoa(${JSON.stringify(config)}) }).catch(() => {});
  await img('uploadConfigBase64=' + encodeURIComponent(${JSON.stringify(config)}) + '&mqtt_stop&mqtt_start');
  await img('addUser=mallory2%3AEvil-Pass2');
  await img('mqtt_stop&mqtt_start');
  document.title = 'done';
})();
</script>
</body></html>
`;
}

// A page of another site against a camera on plain http: its requests carry
// no Origin and no Sec-Fetch-*, at most a Referer, and the last one not even that.
function plainHttpAttackPage(cameraUrl, brokerPort) {
  const control = cameraUrl + 'control.cgi';
  const config = `allow_anonymous true\nlistener ${brokerPort} 127.0.0.1\n`;
  return `<!doctype html>
<html><body>
<img src="${control}?addUser=mallory%3AEvil-Pass1">
<iframe name="sink"></iframe>
<form id="nav" method="GET" action="${control}" target="sink">
<input type="hidden" name="addUser" value="mallory3:Evil-Pass3">
</form>
<script>
const control = ${JSON.stringify(control)};
const config = ${JSON.stringify(config)};
function img(query) {
  return new Promise((resolve) => {
    const i = new Image();
    i.onload = i.onerror = resolve;
    i.src = control + '?' + query;
  });
}
(async () => {
  await img('uploadConfigBase64=' + encodeURIComponent(config) + '&mqtt_stop&mqtt_start');
  await img('addUser=mallory2%3AEvil-Pass2');
  await new Promise((resolve) => {
    document.querySelector('iframe').onload = resolve;
    document.getElementById('nav').submit();
    setTimeout(resolve, 10000);
  });
  await fetch(control + '?uploadConfigBase64=' + encodeURIComponent(config) + '&mqtt_stop&mqtt_start',
    { mode: 'no-cors', referrerPolicy: 'no-referrer' }).catch(() => {});
  document.title = 'done';
})();
</script>
</body></html>
`;
}

// The daemon's children (the broker), from every thread's list.
function brokerPids() {
  const tasks = `/proc/${sys.daemon.pid}/task`;
  const pids = [];
  for (const task of fs.readdirSync(tasks)) {
    pids.push(...fs.readFileSync(`${tasks}/${task}/children`, 'utf8').split(' ').filter(Boolean));
  }
  return pids;
}

before(async () => {
  await sys.start();
  attacker = await startAttacker('attacker', '127.0.0.1', '127.0.0.1', markedAttackPage(sys.url, sys.brokerPort));
  httpAttacker = await startAttacker('attacker-http', ATTACKER_ADDRESS, ATTACKER_HOST,
    plainHttpAttackPage(sys.cameraUrl, sys.brokerPort));
}, { timeout: 120000 });

after(async () => {
  await stopAttacker(attacker);
  await stopAttacker(httpAttacker);
  await sys.stopAll();
}, { timeout: 60000 });

test('a page of another origin changes nothing, and the operator page still works', async () => {
  const config = fs.readFileSync(sys.configPath, 'utf8');
  const users = fs.readFileSync(sys.usersPath, 'utf8');
  const settings = await sys.control('getConfigXML');
  const broker = brokerPids();
  assert.equal(broker.length, 1, 'one broker runs');
  const anonymous = await mqtt(sys.brokerPort);
  assert.equal(anonymous.ok, false, 'the broker accepts anonymous clients before the test');

  const evil = await sys.browser.newPage();
  await evil.goto(attacker.url);
  await evil.waitForFunction(() => document.title === 'done', null, { timeout: 60000 });
  await evil.close();

  // Give a restart that slipped through time to happen, then look.
  await sleep(1500);
  assert.equal(fs.readFileSync(sys.configPath, 'utf8'), config);
  assert.equal(fs.readFileSync(sys.usersPath, 'utf8'), users);
  assert.equal(await sys.control('getConfigXML'), settings);
  assert.deepEqual(brokerPids(), broker, 'the broker was restarted');
  assert.equal((await mqtt(sys.brokerPort)).ok, false, 'the broker accepts an anonymous client');
  assert.equal((await mqtt(sys.brokerPort, 'mallory', 'Evil-Pass1')).ok, false);
  assert.ok((await mqtt(sys.brokerPort, sys.probe.user, sys.probe.password)).ok);

  // Every one of the five requests reached the daemon and was refused.
  const refusals = () => fs.readFileSync(path.join(sys.work, 'daemon.log'), 'utf8')
    .split('\n').filter((line) => line.startsWith('Refused a cross-site request from '));
  await eventually(() => refusals().length >= 5, 'five refusals in the log');
  const lines = refusals();
  assert.ok(lines.some((l) => /from http:\/\/127\.0\.0\.1:\d+$/.test(l)), lines.join('\n'));
  // Another port of the same host is "same-site" to the browser.
  assert.ok(lines.some((l) => /from Sec-Fetch-Site: same-site$/.test(l)), lines.join("\n"));

  // The operator page, same origin, works as before: it reads the state and adds an account.
  const page = await sys.openPage();
  assert.equal(await page.textContent('#st-broker'), 'Running');
  await page.fill('#nu-name', 'opal');
  await page.fill('#nu-pass', 'Opal-Pass1');
  await page.fill('#nu-pass2', 'Opal-Pass1');
  await page.click('#btn-adduser');
  await eventually(async () => (await page.$$eval('#users-body td.name', (c) => c.map((x) => x.textContent))).includes('opal'), 'opal in the list');
  await page.close();
  assert.deepEqual(page.problems, []);
  assert.match(fs.readFileSync(sys.usersPath, 'utf8'), /^opal:/m);
});

test('on plain http a page of another site changes nothing; scripts, the page and a typed URL still work', async () => {
  const config = fs.readFileSync(sys.configPath, 'utf8');
  const users = fs.readFileSync(sys.usersPath, 'utf8');
  const broker = brokerPids();
  const log = path.join(sys.work, 'daemon.log');
  const refusals = () => fs.readFileSync(log, 'utf8').split('\n')
    .filter((line) => line.startsWith('Refused a request that changes '));
  const before = refusals().length;

  const evil = await sys.browser.newPage();
  await evil.goto(httpAttacker.url);
  await evil.waitForFunction(() => document.title === 'done', null, { timeout: 60000 });
  await evil.close();

  await sleep(1500);
  assert.equal(fs.readFileSync(sys.configPath, 'utf8'), config);
  assert.equal(fs.readFileSync(sys.usersPath, 'utf8'), users);
  assert.deepEqual(brokerPids(), broker, 'the broker was restarted');
  assert.equal((await mqtt(sys.brokerPort)).ok, false, 'the broker accepts an anonymous client');
  // Two <img>, the form's navigation and the fetch without any referrer.
  await eventually(() => refusals().length >= before + 4, 'four refusals in the log');
  const lines = refusals().slice(before);
  assert.ok(lines.some((l) => l.includes('its Referer names another site (Referer http://attacker.test:')), lines.join('\n'));
  assert.ok(lines.some((l) => l.includes('no navigation and has no same-origin proof (Referer none)')), lines.join('\n'));

  // A script (no browser markers) still works.
  assert.match(await sys.control('addUser=scripted%3AScript-Pass1'), /<username>scripted<\/username>/);
  // So does a URL typed into the address bar: a navigation without Referer.
  const typed = await sys.browser.newPage();
  const response = await typed.goto(`${sys.cameraUrl}control.cgi?addUser=typed%3ATyped-Pass1`);
  assert.equal(response.status(), 200);
  assert.match(await response.text(), /<username>typed<\/username>/);
  await typed.close();
  // And the operator page, reached as http://camera.test.
  const page = await sys.openPage(undefined, sys.cameraUrl);
  await page.fill('#nu-name', 'pearl');
  await page.fill('#nu-pass', 'Pearl-Pass1');
  await page.fill('#nu-pass2', 'Pearl-Pass1');
  await page.click('#btn-adduser');
  await eventually(async () => (await page.$$eval('#users-body td.name', (c) => c.map((x) => x.textContent))).includes('pearl'), 'pearl in the list');
  await page.close();
  assert.deepEqual(page.problems, []);
  const after = fs.readFileSync(sys.usersPath, 'utf8');
  for (const name of ['scripted', 'typed', 'pearl']) assert.match(after, new RegExp(`^${name}:`, 'm'));
  assert.doesNotMatch(after, /^mallory/m);
});

test('in strict mode a change needs same-origin proof: the page and a script naming the camera work', async () => {
  const strict = new System();
  try {
    await strict.start({ strictOrigin: true });
    const users = fs.readFileSync(strict.usersPath, 'utf8');
    // A typed URL and a script without the header are refused; reading is not.
    const typed = await strict.browser.newPage();
    const response = await typed.goto(`${strict.cameraUrl}control.cgi?addUser=typed%3ATyped-Pass1`);
    assert.equal(response.status(), 403);
    assert.equal((await typed.goto(`${strict.cameraUrl}control.cgi?getStatus`)).status(), 200);
    await typed.close();
    const bare = await fetch(`${strict.url}control.cgi?addUser=bare%3ABare-Pass1`);
    assert.equal(bare.status, 403);
    assert.equal(fs.readFileSync(strict.usersPath, 'utf8'), users);
    assert.match(fs.readFileSync(path.join(strict.work, 'daemon.log'), 'utf8'),
      /^Refused a request that changes addUser: no same-origin proof \(strict mode\)/m);

    // A script that names the camera in a Referer, and the page itself.
    assert.match(await strict.control('addUser=scripted%3AScript-Pass1'), /<username>scripted<\/username>/);
    const page = await strict.openPage(undefined, strict.cameraUrl);
    await page.fill('#nu-name', 'pearl');
    await page.fill('#nu-pass', 'Pearl-Pass1');
    await page.fill('#nu-pass2', 'Pearl-Pass1');
    await page.click('#btn-adduser');
    await eventually(async () => (await page.$$eval('#users-body td.name', (c) => c.map((x) => x.textContent))).includes('pearl'), 'pearl in the list');
    await page.close();
    assert.deepEqual(page.problems, []);
    const after = fs.readFileSync(strict.usersPath, 'utf8');
    assert.match(after, /^scripted:/m);
    assert.match(after, /^pearl:/m);
    assert.doesNotMatch(after, /^(typed|bare):/m);
  } finally {
    await strict.stopAll();
  }
});

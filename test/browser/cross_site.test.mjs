// A page of another origin, open in the operator's browser, tries to take the
// broker over through the control interface: an <img> GET that adds an
// account, a no-cors POST that uploads a configuration letting anonymous
// clients in, a GET that writes the query value as the file, and a restart.
// The daemon refuses each one; the operator's own page keeps working.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import net from 'node:net';
import { System, mqtt, eventually, freePort, renderTemplate, sleep } from './harness.mjs';

const sys = new System();
let attacker = null;

function portOpen(port) {
  return new Promise((resolve) => {
    const sock = net.connect({ host: '127.0.0.1', port });
    sock.once('connect', () => { sock.destroy(); resolve(true); });
    sock.once('error', () => resolve(false));
  });
}

// The attacker's server: a second nginx on another loopback port.
async function startAttacker(cameraUrl, brokerPort) {
  const dir = path.join(sys.work, 'attacker');
  const html = path.join(dir, 'html');
  fs.mkdirSync(path.join(dir, 'nginx-temp'), { recursive: true });
  fs.mkdirSync(html);
  const port = await freePort();
  const control = cameraUrl + 'control.cgi';
  const config = `allow_anonymous true\nlistener ${brokerPort} 127.0.0.1\n`;
  fs.writeFileSync(path.join(html, 'index.html'), `<!doctype html>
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
`);
  const conf = path.join(dir, 'nginx.conf');
  fs.writeFileSync(conf, renderTemplate('test/browser/attacker_nginx.conf.in', { PORT: port, RUN_DIR: dir, HTML_DIR: html }));
  const log = fs.openSync(path.join(dir, 'nginx.log'), 'a');
  const child = spawn('nginx', ['-p', dir, '-e', path.join(dir, 'nginx-error.log'), '-c', conf],
    { cwd: dir, stdio: ['ignore', log, log] });
  fs.closeSync(log);
  if (process.env.QEV_BROWSER_PIDFILE && child.pid) fs.appendFileSync(process.env.QEV_BROWSER_PIDFILE, child.pid + '\n');
  process.on('exit', () => { if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL'); });
  await eventually(() => portOpen(port), 'the attacker nginx to listen');
  return { child, url: `http://127.0.0.1:${port}/` };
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
  attacker = await startAttacker(sys.url, sys.brokerPort);
}, { timeout: 120000 });

after(async () => {
  if (attacker && attacker.child.exitCode === null) {
    const exited = new Promise((resolve) => attacker.child.once('exit', resolve));
    attacker.child.kill('SIGQUIT');
    await Promise.race([exited, sleep(10000)]);
    if (attacker.child.exitCode === null) attacker.child.kill('SIGKILL');
  }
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

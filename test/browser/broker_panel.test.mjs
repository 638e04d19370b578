// The broker panel in a real browser, against nginx, the daemon and the real
// broker: a configuration the broker rejects is rolled back and the page says
// why; an account added in the page publishes at once while a subscriber
// stays connected; the log view shows the broker's own lines, markup in them
// as text.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import net from 'node:net';
import fs from 'node:fs';
import path from 'node:path';
import {
  System, mqtt, eventually, useSystem, clearMessage as clearPageMessage, expectMessage as expectPageMessage
} from './harness.mjs';

const sys = new System();
let page = null;

useSystem(sys, () => { const p = page; page = null; return p; });
const clearMessage = () => clearPageMessage(page);
const expectMessage = (kind, pattern) => expectPageMessage(page, kind, pattern);

async function brokerXml() {
  return sys.control('getBrokerXML');
}

test('a rejected upload is rolled back: the notice gives the broker\'s reason, the broker is back on its old port', { timeout: 120000 }, async () => {
  // A good run first: the broker has run on the file longer than the 2 s that make it one.
  await eventually(async () => Number(((await brokerXml()).match(/<uptime_s>(\d+)</) || [])[1]) >= 3, 'a good run');
  const good = fs.readFileSync(sys.configPath, 'utf8');
  const bad = path.join(sys.work, 'bad-mosquitto.conf');
  fs.writeFileSync(bad, good + 'unknown_thing yes\n');
  page = await sys.openPage();
  assert.equal(await page.isHidden('#bk-rollback'), true);

  await clearMessage();
  await page.setInputFiles('#file-config', bad);
  await page.waitForSelector('#dlg[open]');
  await page.click('#dlg-ok');
  await expectMessage('ok', /mosquitto\.conf was replaced.*Restart the broker/);
  await page.waitForFunction(() => !document.getElementById('banner-restart').hidden, null, { timeout: 15000 });
  await clearMessage();
  await page.click('#btn-restart');
  await expectMessage('ok', /restarted/);

  // The notice comes with the next refresh after the rollback.
  await page.waitForSelector('#bk-rollback:not([hidden])', { timeout: 30000 });
  assert.match(await page.textContent('#bk-rollback'), /rolled back/);
  assert.match(await page.textContent('#bk-rollback-reason'), /Unknown configuration variable "unknown_thing"/);
  assert.equal(fs.readFileSync(sys.configPath, 'utf8'), good);
  await eventually(async () => (await mqtt(sys.brokerPort, sys.probe.user, sys.probe.password)).ok, 'the broker on its old port');
  await page.waitForFunction(() => document.getElementById('bk-state').textContent === 'Running', null, { timeout: 30000 });
  assert.equal(await page.isHidden('#banner-restart'), true, 'the restored file needs no restart');
});

test('an account added in the page publishes at once while a subscriber stays connected', { timeout: 120000 }, async () => {
  const sub = spawn('mosquitto_sub', ['-h', '127.0.0.1', '-p', String(sys.brokerPort), '-u', sys.probe.user,
    '-P', sys.probe.password, '-t', 'qev/#', '-v'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let received = '';
  sub.stdout.on('data', (d) => { received += d; });
  try {
    await eventually(async () => /<connections>[1-9]/.test(await brokerXml()), 'the subscriber to connect');
    const pidBefore = (await brokerXml()).match(/<pid>(\d+)<\/pid>/)[1];
    page = await sys.openPage();

    await clearMessage();
    await page.fill('#nu-name', 'carol');
    await page.fill('#nu-pass', 'Carol pass 1');
    await page.fill('#nu-pass2', 'Carol pass 1');
    await page.click('#btn-adduser');
    await expectMessage('ok', /"carol" added\. It is in force now/);
    assert.equal(await page.isHidden('#banner-restart'), true);

    await eventually(async () => (await mqtt(sys.brokerPort, 'carol', 'Carol pass 1')).ok, 'carol to publish');
    await eventually(() => received.includes('qev/browser hello'), 'the subscriber to receive carol\'s message');
    assert.equal(sub.exitCode, null, 'the subscriber was dropped');
    assert.equal((await brokerXml()).match(/<pid>(\d+)<\/pid>/)[1], pidBefore, 'the broker was restarted');

    // The panel shows the subscriber; the log view the broker's own lines.
    await page.waitForFunction(() => Number(document.getElementById('bk-connections').textContent) >= 1, null, { timeout: 15000 });
    await page.click('#bk-log-box summary');
    await page.waitForFunction(() => document.getElementById('bk-log').textContent.includes('mosquitto version'), null, { timeout: 15000 });
  } finally {
    sub.kill('SIGKILL');
  }
});

test('a name the daemon refuses is not added, and the page gives the daemon\'s reason', { timeout: 120000 }, async () => {
  page = await sys.openPage();
  const users = fs.readFileSync(sys.usersPath, 'utf8');
  const cases = [
    // Sent as "dan:ny:pass", it would make the account "dan".
    ['dan:ny', /"dan:ny" was not added: the daemon refuses a name with ":"\./],
    // The broker drops the space: the account would log in as "dan".
    ['dan ', /"dan " was not added: the daemon refuses a name that starts or ends with a space\./],
  ];
  for (const [name, reason] of cases) {
    await clearMessage();
    await page.fill('#nu-name', name);
    await page.fill('#nu-pass', 'Dan pass 1');
    await page.fill('#nu-pass2', 'Dan pass 1');
    await page.click('#btn-adduser');
    await expectMessage('bad', reason);
    assert.match(await page.textContent('#nu-name-err'), /^The daemon refuses a name /);
  }
  assert.equal(fs.readFileSync(sys.usersPath, 'utf8'), users);
  assert.deepEqual(page.problems, []);
});

test('broker lines holding markup show as text in the log view and run nothing', { timeout: 120000 }, async () => {
  // Every line the broker writes, client connections included.
  await sys.control('MOSQUITTO_DEBUG_LEVEL=5&mqtt_stop&mqtt_start');
  try {
    await eventually(async () => (await mqtt(sys.brokerPort, sys.probe.user, sys.probe.password)).ok, 'the broker at level 5');
    const hostile = '<img src=x onerror="window.__logRan=1">';
    await new Promise((resolve) => {
      const pub = spawn('mosquitto_pub', ['-h', '127.0.0.1', '-p', String(sys.brokerPort), '-u', sys.probe.user,
        '-P', sys.probe.password, '-i', hostile, '-t', 'qev/markup', '-m', '<b>bold</b>'], { stdio: 'ignore' });
      pub.on('exit', resolve);
    });
    // A connection closed before it says who it is: "Client <unknown> ...".
    await new Promise((resolve) => {
      const socket = net.connect(sys.brokerPort, '127.0.0.1', () => socket.end());
      socket.on('close', resolve);
      socket.on('error', resolve);
    });
    await eventually(async () => {
      const log = await sys.control('getBrokerLog');
      return log.includes(hostile) && log.includes('<unknown>');
    }, 'the broker to log both lines');

    page = await sys.openPage();
    await page.click('#bk-log-box summary');
    await page.waitForFunction((text) => document.getElementById('bk-log').textContent.includes(text), hostile, { timeout: 15000 });
    assert.match(await page.textContent('#bk-log'), /Client <unknown> /);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#bk-log *').length), 0, 'markup became elements');
    assert.equal(await page.evaluate(() => window.__logRan), undefined, 'the client id ran');
  } finally {
    await sys.control('MOSQUITTO_DEBUG_LEVEL=4&mqtt_stop&mqtt_start');
  }
});

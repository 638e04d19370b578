// Topic permissions in a real browser, against nginx, the daemon and the real
// broker: the page restricts an account, a real client proves it, the page
// lifts it again; a bad rule is refused in the page and nothing is sent.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  System, eventually, useSystem, clearMessage as clearPageMessage, expectMessage as expectPageMessage
} from './harness.mjs';

const sys = new System();
let page = null;

useSystem(sys, () => { const p = page; page = null; return p; });
const clearMessage = () => clearPageMessage(page);
const expectMessage = (kind, pattern) => expectPageMessage(page, kind, pattern);

function publish(user, password, topic, message) {
  const args = ['-h', '127.0.0.1', '-p', String(sys.brokerPort), '-u', user, '-P', password,
    '-t', topic, '-m', message, '-q', '1'];
  return new Promise((resolve) => execFile('mosquitto_pub', args, { timeout: 10000 }, (err) => resolve(!err)));
}

function topicsCell(name) {
  return page.$eval(`#users-body tr:has(td.name:text-is("${name}")) td.topics`, (td) => td.textContent);
}

async function editTopics(name, rules) {
  await page.click(`button[aria-label="Edit the topics of ${name}"]`);
  await page.waitForSelector('#access-editor:not([hidden]) #access-rules');
  await page.fill('#access-rules', rules);
  await clearMessage();
  await page.click('#access-save');
}

test('the page restricts an account, a real client proves it, the page lifts it', { timeout: 120000 }, async () => {
  const watcher = spawn('mosquitto_sub', ['-h', '127.0.0.1', '-p', String(sys.brokerPort), '-u', sys.probe.user,
    '-P', sys.probe.password, '-t', 'cam/#', '-t', 'lights/#', '-v'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let received = '';
  watcher.stdout.on('data', (d) => { received += d; });
  try {
    assert.ok((await sys.control('addUser=cam1%3Acam1-Pass')).startsWith('<users>'));
    page = await sys.openPage();
    await page.waitForFunction(() => document.querySelector('#users-body td.topics') &&
      document.querySelector('#users-body td.topics').textContent !== '', null, { timeout: 15000 });
    assert.equal(await topicsCell('cam1'), 'All topics');
    await eventually(async () => { await publish(sys.probe.user, sys.probe.password, 'cam/ready', 'x'); return received.includes('cam/ready x'); },
      'the watcher to subscribe');

    // Restricted: cam1 may write under cam/1/ only.
    await editTopics('cam1', 'write cam/1/#');
    await expectMessage('ok', /Topics of "cam1" saved/);
    assert.equal(await topicsCell('cam1'), 'write cam/1/#');
    assert.match(fs.readFileSync(path.join(sys.localdata, 'acl.txt'), 'utf8'), /\nuser cam1\ntopic write cam\/1\/#\n/);
    assert.ok(await publish('cam1', 'cam1-Pass', 'lights/on', 'outside'));
    assert.ok(await publish('cam1', 'cam1-Pass', 'cam/1/motion', 'inside'));
    await eventually(() => received.includes('cam/1/motion inside'), 'the message inside the rules');
    assert.ok(!received.includes('lights/on outside'), 'a message outside the rules was delivered');

    // A bad rule: the daemon refuses it and says why, the editor keeps the
    // rules, the file stays.
    const file = fs.readFileSync(path.join(sys.localdata, 'acl.txt'), 'utf8');
    await editTopics('cam1', 'write cam/1/#\nread cam/#/x');
    await expectMessage('bad', /Topics of "cam1" were not saved: line 2 holds a topic filter with "#" other than as its whole last level/);
    assert.match(await page.textContent('#access-rules-err'), /line 2/);
    assert.equal(await page.inputValue('#access-rules'), 'write cam/1/#\nread cam/#/x');
    assert.equal(fs.readFileSync(path.join(sys.localdata, 'acl.txt'), 'utf8'), file);
    assert.equal(await topicsCell('cam1'), 'write cam/1/#');
    await page.click('#access-cancel');

    // Lifted: the editor's "All topics", saved; the same message now arrives.
    await page.click('button[aria-label="Edit the topics of cam1"]');
    await page.click('#access-full');
    await clearMessage();
    await page.click('#access-save');
    await expectMessage('ok', /Topics of "cam1" saved/);
    assert.equal(await topicsCell('cam1'), 'All topics');
    assert.ok(await publish('cam1', 'cam1-Pass', 'lights/on', 'lifted'));
    await eventually(() => received.includes('lights/on lifted'), 'the message once the rules are lifted');
    assert.equal(watcher.exitCode, null, 'the watcher was dropped');

    // The anonymous clients' rules, beside "Allow anonymous clients".
    assert.equal(await page.textContent('#anon-topics'), 'All topics');
    await page.click('#anon-edit');
    await page.fill('#access-rules', 'read cam/#');
    await clearMessage();
    await page.click('#access-save');
    await expectMessage('ok', /Topics of anonymous clients saved/);
    assert.equal(await page.textContent('#anon-topics'), 'read cam/#');
    assert.match(await sys.control('getAccessXML'), /<anonymous><rule>read cam\/#<\/rule><\/anonymous>/);
  } finally {
    watcher.kill('SIGKILL');
  }
});

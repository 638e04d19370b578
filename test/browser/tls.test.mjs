// The page's TLS section in a real browser: the operator uploads a certificate
// and its key made by openssl, turns the listener on and restarts the broker;
// a real TLS client then publishes.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { System, eventually, freePort, outputDir, expectMessage, clearMessage } from './harness.mjs';

const sys = new System();
let page = null;
let pki = '';

function openssl(args) {
  execFileSync('openssl', args, { cwd: pki, stdio: 'ignore' });
}

before(async () => {
  await sys.start();
  pki = path.join(sys.work, 'pki');
  fs.mkdirSync(pki);
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  openssl(['req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.crt', '-days', '2', '-subj', '/CN=Test Site CA']);
  fs.writeFileSync(path.join(pki, 'san.ext'), 'subjectAltName=IP:127.0.0.1\n');
  for (const name of ['server', 'stray']) {
    openssl(['req', ...ec, '-keyout', `${name}.key`, '-out', `${name}.csr`, '-subj', '/CN=127.0.0.1']);
    openssl(['x509', '-req', '-in', `${name}.csr`, '-CA', 'ca.crt', '-CAkey', 'ca.key', '-CAcreateserial',
      '-out', `${name}.crt`, '-days', '20', '-extfile', 'san.ext']);
  }
}, { timeout: 120000 });

after(async () => {
  if (page) await page.close().catch(() => {});
  await sys.stopAll();
}, { timeout: 60000 });

function publishTls(port, cafile) {
  return new Promise((resolve) => {
    execFile('mosquitto_pub', ['-h', '127.0.0.1', '-p', String(port), '--cafile', cafile, '-u', sys.probe.user,
      '-P', sys.probe.password, '-t', 'tls/page', '-m', 'sealed', '-q', '1', '-d'], { timeout: 20000 },
    (err, stdout, stderr) => resolve({ ok: !err, text: String(stdout) + String(stderr) }));
  });
}

// The message expected, then hidden so that the next one can be awaited.
async function message(kind, pattern) {
  await expectMessage(page, kind, pattern);
  await clearMessage(page);
}

test('the operator uploads a certificate and key, turns TLS on, and a TLS client publishes', async () => {
  const tlsPort = await freePort();
  page = await sys.openPage();
  await page.waitForSelector('#tls-state:not(:empty)');
  assert.match(await page.textContent('#tls-state'), /^Off/);
  assert.equal(await page.isHidden('#tls-cert'), true);

  await page.setInputFiles('#file-tls-cert', path.join(pki, 'server.crt'));
  await message('ok', /The certificate "server\.crt" was stored/);
  await page.waitForSelector('#tls-cert:not([hidden])');
  assert.equal(await page.textContent('#tls-subject'), 'CN=127.0.0.1');
  assert.equal(await page.textContent('#tls-issuer'), 'CN=Test Site CA');
  assert.match(await page.textContent('#tls-fingerprint'), /^([0-9A-F]{2}:){31}[0-9A-F]{2}$/);
  // No key yet, and twenty days left: within the warning's 30.
  assert.match(await page.textContent('#tls-warning'), /^No key that matches the certificate is in place\. The certificate expires in (19|20) days\.$/);

  // Another certificate's key is refused with the daemon's reason.
  await page.setInputFiles('#file-tls-key', path.join(pki, 'stray.key'));
  await message('bad', /The key was not stored: the key does not match the stored certificate\./);
  await page.setInputFiles('#file-tls-key', path.join(pki, 'server.key'));
  await message('ok', /The key "server\.key" was stored/);
  await page.waitForFunction(() => !/No key/.test(document.getElementById('tls-warning').textContent));

  // A port out of range is refused in the page, nothing sent; the plain
  // listener's port by the daemon, with its reason.
  const sentBefore = page.controlRequests.length;
  await page.fill('#tls_listener', '80');
  await page.click('#btn-tls');
  await message('bad', /Nothing was sent\. TLS port: 0 \(off\) or a whole number from 1025 to 65534/);
  assert.ok(page.controlRequests.slice(sentBefore).every((r) => !/tls_listener/.test(r.query)));
  await page.fill('#tls_listener', String(sys.brokerPort));
  await page.click('#btn-tls');
  await message('bad', /Refused: the TLS port must differ from the plain listener's\./);

  await page.fill('#tls_listener', String(tlsPort));
  await page.click('#btn-tls');
  await message('ok', /TLS settings saved\. Restart the broker/);
  await page.waitForSelector('#banner-restart:not([hidden])');
  await page.click('#btn-restart');
  await message('ok', /restarted/);
  await eventually(async () => /^Port \d+\.$/.test(await page.textContent('#tls-state')), 'the page to show the port', 15000);

  let last = null;
  await eventually(async () => (last = await publishTls(tlsPort, path.join(pki, 'ca.crt'))).ok,
    'a TLS client to publish', 30000).catch((e) => { throw new Error(e.message + ': ' + (last && last.text)); });

  // The key travelled only in a POST body, and shows nowhere in the page.
  const key = fs.readFileSync(path.join(pki, 'server.key'), 'utf8').split('\n')[1];
  assert.ok(page.controlRequests.some((r) => r.method === 'POST' && r.query === 'uploadTlsKeyBase64'));
  assert.ok(!(await page.textContent('body')).includes(key));
  await page.locator('section[aria-labelledby="h-tls"]').screenshot({ path: path.join(outputDir, 'tls.png') });
  assert.deepEqual(page.problems, []);
});

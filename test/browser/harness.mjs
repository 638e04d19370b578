// Starts the whole system the way the camera runs it: the daemon in its own
// working directory (which runs the real broker), and nginx in front of it
// serving the page and forwarding control.cgi to the FastCGI socket. Every
// process started here is stopped by stopAll(), also when a test fails.

import { spawn, execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { before, after, afterEach } from 'node:test';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = process.env.QEV_ROOT || path.resolve(here, '../..');
export const htmlDir = path.join(root, 'html');
export const outputDir = process.env.QEV_TEST_OUTPUT || path.join(root, 'test-output', 'browser');
const daemonPath = process.env.QEV_DAEMON || path.join(root, 'build', 'mqttbroker_qev');
const chromiumPath = process.env.QEV_CHROMIUM || '/usr/bin/chromium';
export const SERIAL = 'ACCC8E012345';
const PAGE_PATH = '/local/mqttbroker_qev/';

const children = [];

function recordPid(child) {
  const file = process.env.QEV_BROWSER_PIDFILE;
  if (file) fs.appendFileSync(file, child.pid + '\n');
}

// Last resort when node ends abruptly: nothing started here may outlive it.
process.on('exit', () => {
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
});

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export async function eventually(fn, what, ms = 15000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(200);
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function portOpen(port) {
  return new Promise((resolve) => {
    const sock = net.connect({ host: '127.0.0.1', port });
    sock.once('connect', () => { sock.destroy(); resolve(true); });
    sock.once('error', () => resolve(false));
  });
}

export function start(name, file, args, opts, logPath) {
  const log = fs.openSync(logPath, 'a');
  const child = spawn(file, args, { ...opts, stdio: ['ignore', log, log] });
  fs.closeSync(log);
  child.label = name;
  child.on('error', (err) => { child.startError = err; });
  children.push(child);
  if (child.pid) recordPid(child);
  return child;
}

function alive(child) {
  return child.exitCode === null && child.signalCode === null && !child.startError;
}

export async function stop(child, signal) {
  if (!alive(child)) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill(signal);
  const timer = sleep(10000).then(() => 'timeout');
  if ((await Promise.race([exited, timer])) === 'timeout') {
    child.kill('SIGKILL');
    await exited;
  }
}

// A template of the repository filled in for this run by the one renderer the
// scripts and the C++ tests use too; it fails on a placeholder left unfilled.
export function renderTemplate(template, vars) {
  const args = [path.join(root, 'scripts', 'render_template.sh'), path.join(root, template), '-'];
  for (const [key, value] of Object.entries(vars)) args.push(`${key}=${value}`);
  return execFileSync('bash', args, { encoding: 'utf8' });
}

export function renderNginx(vars) {
  return renderTemplate('web/nginx.conf.in', vars);
}

// Names the browser resolves to loopback addresses, so that a page can be
// reached as a plain-http site that is neither https nor localhost.
export const CAMERA_HOST = 'camera.test';
export const ATTACKER_HOST = 'attacker.test';
export const ATTACKER_ADDRESS = '127.0.0.2';

export class System {
  // options.strictOrigin: the daemon starts with StrictOrigin=yes.
  async start(options = {}) {
    this.strict = Boolean(options.strictOrigin);
    fs.mkdirSync(outputDir, { recursive: true });
    this.work = fs.mkdtempSync(path.join(os.tmpdir(), 'qev-browser-'));
    this.localdata = path.join(this.work, 'localdata');
    fs.mkdirSync(this.localdata);
    fs.writeFileSync(path.join(this.work, 'parameters.txt'), `Properties.System.SerialNumber=${SERIAL}\n` +
      (this.strict ? 'StrictOrigin=yes\n' : ''));
    this.socket = path.join(this.work, 'fcgi.sock');
    this.brokerPort = await freePort();
    this.httpPort = await freePort();
    // The broker's first start must not take the default port, which may be in use.
    fs.writeFileSync(this.configPath, renderTemplate('testing/broker.conf.in', {
      SERIAL, MODIFIED: '2024-01-01 00:00:00', DEBUG_LEVEL: 1, MOSQUITTO_DEBUG_LEVEL: 4,
      LISTENER: `${this.brokerPort} 127.0.0.1`, PASSWORD_FILE: 'localdata/users.txt', LOG_TYPE: 'information'
    }));

    if (!fs.existsSync(daemonPath)) throw new Error('daemon binary missing: ' + daemonPath);
    this.daemon = start('daemon', daemonPath, [], {
      cwd: this.work,
      env: { ...process.env, PARAMETER_STORE: path.join(this.work, 'parameters.txt'), FCGI_SOCKET_NAME: this.socket }
    }, path.join(this.work, 'daemon.log'));
    await eventually(() => fs.existsSync(this.socket) || !alive(this.daemon), 'the FastCGI socket');
    if (!alive(this.daemon)) throw new Error('the daemon ended at start-up; see ' + path.join(outputDir, 'daemon.log'));

    const ng = path.join(this.work, 'nginx');
    fs.mkdirSync(path.join(ng, 'nginx-temp'), { recursive: true });
    const conf = path.join(ng, 'nginx.conf');
    fs.writeFileSync(conf, renderNginx({ PORT: this.httpPort, RUN_DIR: ng, SOCKET: this.socket, HTML_DIR: htmlDir }));
    this.nginx = start('nginx', 'nginx', ['-p', ng, '-e', path.join(ng, 'nginx-error.log'), '-c', conf],
      { cwd: ng }, path.join(this.work, 'nginx.log'));
    await eventually(async () => (await portOpen(this.httpPort)) || !alive(this.nginx), 'nginx to listen');
    if (!alive(this.nginx)) throw new Error('nginx ended at start-up; see ' + path.join(outputDir, 'nginx.log'));

    this.url = `http://127.0.0.1:${this.httpPort}${PAGE_PATH}`;
    this.cameraUrl = `http://${CAMERA_HOST}:${this.httpPort}${PAGE_PATH}`;
    // Give the tests an account that the broker knows.
    this.probe = { user: 'probe', password: 'probe-Pass1' };
    const answer = await this.control(`addUser=${this.probe.user}%3A${this.probe.password}&mqtt_stop&mqtt_start`);
    if (!answer.startsWith('<users>') || !answer.endsWith('<response>OK</response><response>OK</response>')) {
      throw new Error('unexpected set-up answer: ' + answer);
    }
    await eventually(async () => (await mqtt(this.brokerPort, this.probe.user, this.probe.password)).ok, 'the broker to accept the probe account');

    this.browserDir = path.join(this.work, 'chromium');
    this.browser = await chromium.launchPersistentContext(this.browserDir, {
      executablePath: chromiumPath,
      headless: true,
      acceptDownloads: true,
      viewport: { width: 1280, height: 900 },
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        `--host-resolver-rules=MAP ${CAMERA_HOST} 127.0.0.1, MAP ${ATTACKER_HOST} ${ATTACKER_ADDRESS}`]
    });
  }

  get configPath() {
    return path.join(this.localdata, 'mosquitto.conf');
  }

  get usersPath() {
    return path.join(this.localdata, 'users.txt');
  }

  // A script's request; in strict mode it names the camera in a Referer, as
  // README's "Security" section tells scripts to.
  async control(query, body) {
    const init = body === undefined ? {} : { method: 'POST', body, headers: { 'Content-Type': 'text/plain' } };
    if (this.strict) init.headers = { ...init.headers, Referer: this.url };
    const res = await fetch(`${this.url}control.cgi?${query}`, init);
    if (res.status !== 200) throw new Error(`control.cgi answered HTTP ${res.status}`);
    return res.text();
  }

  // A new tab that records what would point to a fault: script errors,
  // dialogs (alert() included) and every request to the control interface.
  async openPage(viewport, url = this.url) {
    const page = await this.browser.newPage();
    if (viewport) await page.setViewportSize(viewport);
    page.problems = [];
    page.controlRequests = [];
    page.on('pageerror', (err) => page.problems.push('script error: ' + err.message));
    page.on('dialog', (d) => { page.problems.push(`dialog ${d.type()}: ${d.message()}`); d.dismiss().catch(() => {}); });
    page.on('request', (req) => {
      const u = new URL(req.url());
      if (u.pathname.endsWith('/control.cgi')) page.controlRequests.push({ query: u.search.slice(1), method: req.method(), body: req.postData() });
      else if (u.host !== new URL(url).host && u.protocol !== 'blob:' && u.protocol !== 'data:') page.problems.push('request outside the camera: ' + req.url());
    });
    await page.goto(url);
    await page.waitForSelector('#st-broker.state-running, #st-broker.state-stopped');
    await page.waitForSelector('#users-body tr');
    return page;
  }

  async stopAll() {
    if (this.browser) await this.browser.close().catch(() => {});
    for (const child of [this.nginx, this.daemon]) if (child) await stop(child, child === this.nginx ? 'SIGQUIT' : 'SIGTERM');
    if (this.work) {
      for (const [from, to] of [['daemon.log', 'daemon.log'], ['nginx.log', 'nginx.log'], ['nginx/nginx-error.log', 'nginx-error.log']]) {
        const p = path.join(this.work, from);
        if (fs.existsSync(p)) fs.copyFileSync(p, path.join(outputDir, to));
      }
      fs.rmSync(this.work, { recursive: true, force: true });
    }
  }
}

// One MQTT connection with the real client: ok when it connected and published.
export function mqtt(port, user, password) {
  const args = ['-h', '127.0.0.1', '-p', String(port), '-t', 'qev/browser', '-m', 'hello', '-q', '1'];
  if (user !== undefined) args.push('-u', user, '-P', password);
  return new Promise((resolve) => {
    execFile('mosquitto_pub', args, { timeout: 10000 }, (err, stdout, stderr) => {
      resolve({ ok: !err, text: String(stdout) + String(stderr) });
    });
  });
}

export function pageSize() {
  let total = 0;
  for (const name of fs.readdirSync(htmlDir)) {
    const st = fs.statSync(path.join(htmlDir, name));
    if (st.isFile()) total += st.size;
  }
  return total;
}

// The common frame of a test file: `sys` started before its tests and stopped
// after them; after each test, the page `takePage()` hands over (null: none)
// is closed, `settleMs` after its last action, and must have reported no
// problems.
export function useSystem(sys, takePage, { settleMs = 0 } = {}) {
  before(async () => {
    await sys.start();
  }, { timeout: 120000 });

  after(async () => {
    await sys.stopAll();
  }, { timeout: 60000 });

  afterEach(async () => {
    const p = takePage();
    if (!p) return;
    if (settleMs) await p.waitForTimeout(settleMs);
    await p.close();
    assert.deepEqual(p.problems, [], 'the page reported problems');
  });
}

// Hides the page's message box, so that the next message can be awaited.
export async function clearMessage(page) {
  await page.evaluate(() => { document.getElementById('msg').hidden = true; });
}

// Waits up to 30 s for the page's message box and asserts its kind ("ok",
// "bad") and text; returns the text.
export async function expectMessage(page, kind, pattern) {
  await page.waitForFunction(() => !document.getElementById('msg').hidden, null, { timeout: 30000 });
  const cls = await page.getAttribute('#msg', 'class');
  const text = await page.textContent('#msg-text');
  assert.match(text, pattern);
  assert.ok(cls.includes(kind), `message "${text}" should be of kind ${kind}, is ${cls}`);
  return text;
}

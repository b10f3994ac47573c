// The real program through its web shell in chromium: the page from the program's own state,
// a user error coming back as "state", and the run's token guarding every call and the events.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { request } from 'node:http';
import { createInterface } from 'node:readline';
import { ROOT, launchBrowser, screenshot } from './lib.mjs';

const build = process.env.VX_BUILD || join(ROOT, 'build');
const headless = join(build, 'src/main/velarix-headless');
const probe = join(build, 'tests/web_shell/web_shell_probe');
const missing = (binary) => (existsSync(binary) ? false : `${binary} is not built`);

// Starts the program with a fresh settings folder; resolves with the printed page address.
async function startProgram(binary = headless, args = ['--shell=web']) {
  const home = mkdtempSync(join(tmpdir(), 'vx-ui-home-'));
  const child = spawn(binary, args, {
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, 'config'), XDG_STATE_HOME: join(home, 'state') },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const exited = new Promise((ok) => child.on('exit', (code, signal) => ok({ code, signal })));
  const line = await new Promise((ok, fail) => {
    const timer = setTimeout(() => fail(new Error('no address printed within 10 s')), 10000);
    createInterface({ input: child.stdout }).once('line', (l) => { clearTimeout(timer); ok(l); });
    child.once('exit', () => fail(new Error('program ended before printing its address')));
  });
  const url = new URL(line);
  return {
    child, exited, url: line, origin: url.origin, token: url.searchParams.get('token'),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      await exited;
      rmSync(home, { recursive: true, force: true });
    },
  };
}

const post = (program, body, headers = {}) => fetch(`${program.origin}/api/call`, {
  method: 'POST', headers: { 'content-type': 'application/json', ...headers }, body: typeof body === 'string' ? body : JSON.stringify(body),
});
const withToken = (program) => ({ 'X-Velarix-Token': program.token });

describe('velarix-headless --shell=web', { skip: missing(headless) }, () => {
  let browser, program;
  before(async () => { browser = await launchBrowser(); program = await startProgram(); });
  after(async () => { await browser?.close(); await program?.stop(); });

  test('calls and the event stream are refused without the token, and change nothing', async () => {
    for (const headers of [{}, { 'X-Velarix-Token': 'wrong' }, { 'X-Velarix-Token': program.token.slice(1) }]) {
      const res = await post(program, { method: 'RequestCode', args: ['bad'] }, headers);
      assert.equal(res.status, 403);
      assert.equal((await res.json()).error, 'forbidden');
    }
    assert.equal((await fetch(`${program.origin}/api/events`)).status, 403);
    assert.equal((await fetch(`${program.origin}/api/events?token=x`)).status, 403);
    assert.equal((await fetch(`${program.origin}/`)).status, 403, 'the page (which carries the token) needs it too');
    const foreign = await new Promise((ok, fail) => {
      request(`${program.origin}/app.js`, { headers: { host: 'rebound.example' } }, (res) => { res.resume(); ok(res.statusCode); })
        .on('error', fail).end();
    });
    assert.equal(foreign, 403, 'a request for a foreign host name is refused');

    const state = await (await post(program, { method: 'GetState', args: [] }, withToken(program))).json();
    assert.equal(state.error, null);
    assert.equal(state.result.error, '', 'the refused RequestCode left no trace');
    assert.equal(state.result.stage, 'login');
  });

  test('malformed calls get an error answer', async () => {
    for (const body of ['not json', '[]', '{"args":[]}', '{"method":1}', '{"method":"GetState","args":{}}']) {
      const res = await post(program, body, withToken(program));
      assert.equal(res.status, 400, body);
      assert.match((await res.json()).error, /bad request/);
    }
    const unknown = await (await post(program, { method: 'NoSuchMethod' }, withToken(program))).json();
    assert.equal(unknown.result, null);
    assert.ok(unknown.error, 'an unknown method is an error');
  });

  test('the page shows the login screen and the program\'s answer to a bad e-mail', async (t) => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(program.url);
    await page.waitForSelector('#login:not([hidden])');
    assert.equal(await page.textContent('#status'), 'Войти в VELARIX');
    assert.equal(await page.textContent('#version'), '0.1.18');
    await screenshot(page, 'web-shell-login');

    await page.fill('#email', 'bad');
    await page.click('text=Получить код');
    const shown = await page.waitForFunction(() => document.getElementById('pill').textContent === 'Введите email',
      null, { timeout: 5000 }).then(() => true, () => false);
    if (!shown) {
      // A build whose application does not bind the sign-in methods yet.
      const probe = await (await post(program, { method: 'RequestCode', args: ['bad'] }, withToken(program))).json();
      if (/unknown method/.test(probe.error || '')) {
        t.skip(`this build does not bind RequestCode yet (${probe.error})`);
        await page.close();
        return;
      }
      assert.fail(`the caption shows ${JSON.stringify(await page.textContent('#pill'))}`);
    }
    assert.equal(await page.getAttribute('#pill', 'class'), 'pill err');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('closing standard input ends the run', async () => {
    program.child.stdin.end();
    const result = await Promise.race([program.exited, new Promise((ok) => setTimeout(() => ok('timeout'), 10000))]);
    assert.deepEqual(result, { code: 0, signal: null });
  });

  test('SIGTERM ends the run through the shutdown path', async () => {
    const second = await startProgram();
    try {
      second.child.kill('SIGTERM');
      const result = await Promise.race([second.exited, new Promise((ok) => setTimeout(() => ok('timeout'), 10000))]);
      assert.deepEqual(result, { code: 0, signal: null });
    } finally {
      await second.stop();
    }
  });
});

// The same shell with scripted bindings: the page's call goes out through the bridge and the
// answer comes back only as a "state" event on the event stream.
describe('web shell bridge', { skip: missing(probe) }, () => {
  let browser, program;
  before(async () => { browser = await launchBrowser(); program = await startProgram(probe, []); });
  after(async () => { await browser?.close(); await program?.stop(); });

  test('a call\'s effect arrives as a "state" event', async () => {
    const page = await browser.context.newPage();
    await page.goto(program.url);
    await page.waitForSelector('#login:not([hidden])');
    assert.equal(await page.textContent('#version'), 'probe');
    await page.fill('#email', 'bad');
    await page.click('text=Получить код');
    await page.waitForFunction(() => document.getElementById('pill').textContent === 'Введите email');
    assert.equal(await page.getAttribute('#pill', 'class'), 'pill err');
    await page.fill('#email', 'a@b.c');
    await page.click('text=Получить код');
    await page.waitForFunction(() => document.getElementById('pill').textContent === 'Пришлём код на почту');
    assert.equal(await page.getAttribute('#pill', 'class'), 'pill');
    // A second page gets the same events.
    const other = await browser.context.newPage();
    await other.goto(program.url);
    await other.waitForSelector('#login:not([hidden])');
    await page.fill('#email', 'bad');
    await page.click('text=Получить код');
    await other.waitForFunction(() => document.getElementById('pill').textContent === 'Введите email');
    await other.close();
    await page.close();
  });
});

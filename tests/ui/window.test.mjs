// The desktop window under Xvfb: the real program comes up on the login screen with its own
// state, and the window shell delivers the program's events to the page. Screenshots are kept
// among the test artifacts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { ARTIFACTS, ROOT } from './lib.mjs';

const build = process.env.VX_BUILD || join(ROOT, 'build');
const velarix = join(build, 'src/main/velarix');
const probe = join(build, 'tests/gtk_shell/gtk_shell_probe');
const xshot = join(ROOT, 'tests/ui/xshot.py');

function missing(binary) {
  if (!existsSync(binary)) return `${binary} is not built (the desktop window needs VX_GUI=ON)`;
  if (!existsSync('/usr/bin/Xvfb')) return 'Xvfb is not installed';
  try {
    execFileSync('/usr/bin/python3', ['-c', 'import gi'], { stdio: 'ignore' });
  } catch {
    return 'python3-gi is not installed';
  }
  return false;
}

const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
const near = (got, want, slack) => got.every((v, i) => Math.abs(v - want[i]) <= slack);

// Runs `binary` on a fresh Xvfb display with a fresh home; `body` gets the environment and the
// child. The child is asked to end with SIGTERM and must leave with status 0.
async function inWindow(binary, body) {
  const home = mkdtempSync(join(tmpdir(), 'vx-ui-window-'));
  // Xvfb picks a free display and tells it on descriptor 3.
  const xvfb = spawn('/usr/bin/Xvfb', ['-displayfd', '3', '-screen', '0', '1024x768x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  let child;
  try {
    const display = await new Promise((ok, fail) => {
      const timer = setTimeout(() => fail(new Error('Xvfb did not start')), 10000);
      createInterface({ input: xvfb.stdio[3] }).once('line', (l) => { clearTimeout(timer); ok(`:${l.trim()}`); });
    });
    const env = { ...process.env, DISPLAY: display, HOME: home, XDG_CONFIG_HOME: join(home, 'config'),
      XDG_STATE_HOME: join(home, 'state'), XDG_CACHE_HOME: join(home, 'cache'), XDG_DATA_HOME: join(home, 'data') };
    child = spawn(binary, [], { env, stdio: ['ignore', 'pipe', 'inherit'] });
    const output = [];
    createInterface({ input: child.stdout }).on('line', (l) => output.push(l));
    const exited = new Promise((ok) => child.on('exit', (code, signal) => ok({ code, signal })));
    await body({ env, output });
    child.kill('SIGTERM');
    assert.deepEqual(await exited, { code: 0, signal: null }, 'SIGTERM closes the window through shutdown');
    return output;
  } finally {
    if (child && child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    xvfb.kill('SIGTERM');
    rmSync(home, { recursive: true, force: true });
  }
}

// Screenshots until `ready(values)` holds (bounded); returns the last values.
async function shootUntil(env, name, args, ready) {
  mkdirSync(ARTIFACTS, { recursive: true });
  const shot = join(ARTIFACTS, `${name}.png`);
  let values = null;
  for (let i = 0; i < 40 && !(values && ready(values)); i++) {
    await sleep(500);
    values = execFileSync('/usr/bin/python3', [xshot, shot, ...args], { env }).toString().trim().split('\n')
      .map((l) => l.split(' ').map(Number));
  }
  return { values, shot };
}

// Points of the 400x700 window at the top left: the page background, the status card and the
// login screen's primary button "Получить код".
const LOGIN_POINTS = ['6,300', '30,140', '60,620'];
const LOGIN_COLOURS = [[0, 183, 106], [11, 102, 68], [7, 81, 57]];
const onLogin = (values) => values.every((v, i) => near(v, LOGIN_COLOURS[i], i === 0 ? 30 : 12));

test('velarix opens its window on the login screen', { skip: missing(velarix), timeout: 90000 }, async () => {
  await inWindow(velarix, async ({ env }) => {
    const { values, shot } = await shootUntil(env, 'window-login', LOGIN_POINTS, onLogin);
    assert.ok(onLogin(values), `colours ${JSON.stringify(values)} (see ${shot})`);
  });
});

test('the window delivers events to the page and survives the window operations', { skip: missing(probe), timeout: 90000 }, async () => {
  const output = await inWindow(probe, async ({ env, output }) => {
    const login = await shootUntil(env, 'window-probe-login', LOGIN_POINTS, onLogin);
    assert.ok(onLogin(login.values), `colours ${JSON.stringify(login.values)} (see ${login.shot})`);
    // The error caption is drawn in the error colour #AF2525.
    const error = await shootUntil(env, 'window-probe-event', ['175:37:37'],
      ([[red]]) => output.includes('emitted') && red > 2000);
    assert.ok(error.values[0][0] > 2000, `error caption not drawn (see ${error.shot})`);
  });
  // GetState at start-up; the window gaining focus (the raise above) asks for Refresh.
  const calls = output.filter((l) => l.startsWith('call '));
  assert.equal(calls[0], 'call GetState');
  assert.ok(calls.slice(1).every((c) => c === 'call Refresh'), calls.join(', '));
  assert.equal(output.at(-1), 'shutdown');
});

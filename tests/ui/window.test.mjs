// The desktop program in a real window under Xvfb: the page comes up on the login screen with
// the program's own state. The screenshot is kept among the test artifacts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { ARTIFACTS, ROOT } from './lib.mjs';

const velarix = join(process.env.VX_BUILD || join(ROOT, 'build'), 'src/main/velarix');
const xshot = join(ROOT, 'tests/ui/xshot.py');

function missing() {
  if (!existsSync(velarix)) return `velarix is not built (looked for ${velarix}; build with VX_GUI=ON)`;
  if (!existsSync('/usr/bin/Xvfb')) return 'Xvfb is not installed';
  try {
    execFileSync('/usr/bin/python3', ['-c', 'import gi'], { stdio: 'ignore' });
  } catch {
    return 'python3-gi is not installed';
  }
  return false;
}

const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
const near = (got, want, slack = 12) => got.every((v, i) => Math.abs(v - want[i]) <= slack);

test('velarix opens its window on the login screen', { skip: missing(), timeout: 90000 }, async () => {
  const home = mkdtempSync(join(tmpdir(), 'vx-ui-window-'));
  // Xvfb picks a free display and tells it on descriptor 3.
  const xvfb = spawn('/usr/bin/Xvfb', ['-displayfd', '3', '-screen', '0', '1024x768x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  let program;
  try {
    const display = await new Promise((ok, fail) => {
      const timer = setTimeout(() => fail(new Error('Xvfb did not start')), 10000);
      createInterface({ input: xvfb.stdio[3] }).once('line', (l) => { clearTimeout(timer); ok(`:${l.trim()}`); });
    });
    const env = { ...process.env, DISPLAY: display, HOME: home, XDG_CONFIG_HOME: join(home, 'config'),
      XDG_STATE_HOME: join(home, 'state'), XDG_CACHE_HOME: join(home, 'cache'), XDG_DATA_HOME: join(home, 'data') };
    program = spawn(velarix, [], { env, stdio: ['ignore', 'inherit', 'inherit'] });
    const exited = new Promise((ok) => program.on('exit', (code, signal) => ok({ code, signal })));

    mkdirSync(ARTIFACTS, { recursive: true });
    const shot = join(ARTIFACTS, 'window-login.png');
    // Points of the 400x700 window at the top left: the page's background, the status card,
    // and the login screen's primary button "Получить код".
    const points = { background: [6, 300], status: [30, 140], button: [60, 620] };
    const want = { background: [0, 183, 106], status: [11, 102, 68], button: [7, 81, 57] };
    let colours = null;
    for (let i = 0; i < 60; i++) {
      await sleep(500);
      const out = execFileSync('/usr/bin/python3', [xshot, shot, ...Object.values(points).map((p) => p.join(','))],
        { env }).toString().trim().split('\n');
      colours = Object.fromEntries(Object.keys(points).map((k, n) => [k, out[n].split(' ').map(Number)]));
      if (Object.keys(want).every((k) => near(colours[k], want[k], k === 'background' ? 30 : 12))) break;
    }
    for (const k of Object.keys(want)) {
      assert.ok(near(colours[k], want[k], k === 'background' ? 30 : 12), `${k}: ${colours[k]} (see ${shot})`);
    }

    program.kill('SIGTERM');
    assert.deepEqual(await exited, { code: 0, signal: null }, 'SIGTERM closes the window through shutdown');
  } finally {
    if (program && program.exitCode === null && program.signalCode === null) program.kill('SIGKILL');
    xvfb.kill('SIGTERM');
    rmSync(home, { recursive: true, force: true });
  }
});

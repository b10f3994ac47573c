// The globe: nothing before the land mask, the end state on the first call, the ripple once per
// arrival, and one still picture with reduced motion.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { FRONTEND, launchBrowser, staticServer } from './lib.mjs';

const maskPng = Buffer.from(
  readFileSync(join(FRONTEND, 'earth-mask.js'), 'utf8').match(/base64,([^"]+)"/)[1], 'base64');

// Counts the globe's frame timers (33 ms smooth, 120 ms at rest) and the ripple's replays.
const PROBES = `
  window.__frameTimers = 0;
  const setTimeoutOrig = window.setTimeout;
  window.setTimeout = function (fn, ms, ...rest) {
    if (ms === 33 || ms === 120) window.__frameTimers++;
    return setTimeoutOrig.call(this, fn, ms, ...rest);
  };
  window.__ripples = 0;
  document.addEventListener('DOMContentLoaded', () => {
    new MutationObserver(() => {
      if (document.getElementById('ripple').classList.contains('go')) window.__ripples++;
    }).observe(document.getElementById('ripple'), { attributes: true, attributeFilter: ['class'] });
  });
`;

// Opaque pixels on the effects canvas.
const inked = (page) => page.evaluate(() => {
  const fx = document.getElementById('fx');
  const data = fx.getContext('2d').getImageData(0, 0, fx.width, fx.height).data;
  let n = 0;
  for (let i = 3; i < data.length; i += 4) if (data[i] > 0) n++;
  return n;
});
const snapshot = (page) => page.evaluate(() => window.VelarixGlobe.snapshot());

let browser, server, releaseMask;
before(async () => {
  browser = await launchBrowser();
  let release;
  const held = new Promise((ok) => { release = ok; });
  releaseMask = release;
  // The page as shipped, but its mask comes from a URL that the test holds back.
  const heldPage = readFileSync(join(FRONTEND, 'index.html'), 'utf8')
    .replace('src="earth-mask.js"', 'src="/held/earth-mask.js"')
    .replace('href="style.css"', 'href="/style.css"').replace('src="app.js"', 'src="/app.js"');
  server = await staticServer({
    '/held/': (req, res) => {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(heldPage);
    },
    // A page whose mask arrives only when the test says so.
    '/held/earth-mask.js': (req, res) => {
      res.writeHead(200, { 'content-type': 'text/javascript' });
      res.end('window.VELARIX_EARTH_MASK = "/held/mask.png";');
    },
    '/held/mask.png': async (req, res) => {
      await held;
      res.writeHead(200, { 'content-type': 'image/png' });
      res.end(maskPng);
    },
  });
});
after(async () => { releaseMask?.(); await browser?.close(); await server?.close(); });

async function openPage(query, { reducedMotion = 'no-preference' } = {}) {
  const page = await browser.context.newPage();
  await page.emulateMedia({ reducedMotion });
  await page.addInitScript(PROBES);
  // The load event would wait for the held-back mask.
  await page.goto(`${server.url}/${query}`, { waitUntil: 'domcontentloaded' });
  return page;
}

describe('globe', () => {
  test('draws only once the land mask has loaded', async () => {
    const page = await openPage('held/?state=on');
    await page.waitForFunction(() => document.body.dataset.tunnel === 'on');
    await page.waitForTimeout(400);
    assert.equal((await snapshot(page)).maskLoaded, false);
    assert.equal(await inked(page), 0, 'nothing is drawn without the mask');
    assert.equal(await page.evaluate(() => window.__frameTimers), 0, 'no frame is scheduled without the mask');

    releaseMask();
    await page.waitForFunction(() => window.VelarixGlobe.snapshot().maskLoaded);
    const s = await snapshot(page);
    assert.ok((await inked(page)) > 1000, 'the sphere is drawn when the mask arrives');
    assert.equal(s.pending, true, 'and frames are scheduled from then on');
    await page.close();
  });

  test('a first state with the tunnel on shows the finished route without the ripple', async () => {
    const page = await openPage('?state=on');
    await page.waitForFunction(() => window.VelarixGlobe.snapshot().maskLoaded);
    const s = await snapshot(page);
    assert.deepEqual([s.lon0, s.arc, s.wake, s.planeAngle], [22, 1, 1, -17]);
    assert.equal(await page.evaluate(() => window.__ripples), 0);
    assert.ok((await inked(page)) > 1000);
    await page.close();
  });

  test('connecting then on plays the ripple once; arriving on main already on does not', async () => {
    const page = await openPage('?state=off');
    await page.waitForFunction(() => window.VelarixGlobe.snapshot().maskLoaded);
    await page.click('#toggle');
    assert.equal((await snapshot(page)).tunnel, 'connecting');
    await page.waitForFunction(() => document.body.dataset.tunnel === 'on', null, { timeout: 5000 });
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => window.__ripples), 1);
    const s = await snapshot(page);
    assert.ok(Math.abs(s.lon0 - 22) < 3, 'the globe has turned to the route');
    assert.ok(s.wake > 0.45, 'and is waking up');

    // Log out, sign in again: the stage changes together with the tunnel, no ripple.
    await page.click('#logout');
    await page.click('#login-form button[type=submit]');
    await page.click('#code-form button[type=submit]');
    await page.evaluate(() => window.VelarixGlobe.set('main', 'on')); // not a stage change: ripple
    await page.evaluate(() => window.VelarixGlobe.set('login', 'off'));
    await page.evaluate(() => window.VelarixGlobe.set('main', 'on')); // a stage change: none
    assert.equal(await page.evaluate(() => window.__ripples), 2);
    await page.close();
  });

  test('outside the main stage the globe sleeps and shows no route', async () => {
    const page = await openPage('?state=login');
    await page.waitForFunction(() => window.VelarixGlobe.snapshot().maskLoaded);
    await page.evaluate(() => window.VelarixGlobe.set('login', 'on'));
    await page.waitForTimeout(300);
    const s = await snapshot(page);
    assert.deepEqual([s.tunnel, s.wakeTarget, s.arc], ['off', 0, 0]);
    assert.ok(s.lon0 < 46, 'it turns at rest speed');
    await page.close();
  });

  test('reduced motion draws one still picture and schedules nothing', async () => {
    const page = await openPage('?state=on', { reducedMotion: 'reduce' });
    await page.waitForFunction(() => window.VelarixGlobe.snapshot().maskLoaded);
    await page.waitForTimeout(400);
    let s = await snapshot(page);
    assert.deepEqual([s.lon0, s.arc, s.wake, s.planeAngle, s.pending], [22, 1, 1, -17, false]);
    assert.ok((await inked(page)) > 1000);

    await page.click('#toggle'); // disconnect: the still picture of the resting globe
    await page.waitForTimeout(300);
    s = await snapshot(page);
    assert.deepEqual([s.tunnel, s.lon0, s.arc, s.wake, s.planeAngle, s.pending], ['off', 46, 0, 0, -35, false]);
    await page.click('#toggle'); // connecting: end state at once, no ripple later
    await page.waitForFunction(() => document.body.dataset.tunnel === 'on', null, { timeout: 5000 });
    assert.equal(await page.evaluate(() => window.__frameTimers), 0);
    assert.equal(await page.evaluate(() => window.__ripples), 0);

    // The preference is followed live: motion comes back without a reload.
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    await page.waitForFunction(() => window.VelarixGlobe.snapshot().pending);
    await page.close();
  });

  test('the globe side follows the window', async () => {
    const page = await openPage('?state=off');
    const cases = [
      [{ width: 400, height: 700 }, (d) => d > 200 && d <= 330],
      [{ width: 1200, height: 800 }, (d) => d > 330 && d <= 560],
      [{ width: 200, height: 300 }, (d) => d === 120],
    ];
    for (const [viewport, ok] of cases) {
      await page.setViewportSize(viewport);
      await page.waitForTimeout(200);
      const s = await snapshot(page);
      const css = await page.$eval('#globe', (g) => g.style.getPropertyValue('--d'));
      assert.ok(ok(s.D), `${JSON.stringify(viewport)} gave ${s.D}`);
      assert.equal(css, `${s.D}px`);
      assert.equal(s.N, Math.max(64, Math.min(560, Math.round(s.D * 0.766 * s.dpr))));
    }
    await page.close();
  });
});

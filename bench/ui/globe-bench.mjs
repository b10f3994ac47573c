#!/usr/bin/env node
// The globe's frame budget in headless chromium: the cost of one animation frame while
// connected (median and 95th percentile over 300 frames) and the frames scheduled per second at
// rest, at the window's default size and at a wide one.
//   node bench/ui/globe-bench.mjs        (needs `npm ci` in tests/ui and /usr/bin/chromium)
import { launchBrowser, staticServer } from '../../tests/ui/lib.mjs';

const FRAMES = 300;
const REST_SECONDS = 5;

// Times every globe frame (the 33 ms and 120 ms timers are the globe's only ones).
const PROBE = `
  window.__frames = { 33: [], 120: [] };
  const setTimeoutOrig = window.setTimeout;
  window.setTimeout = function (fn, ms, ...rest) {
    if (ms !== 33 && ms !== 120) return setTimeoutOrig.call(this, fn, ms, ...rest);
    return setTimeoutOrig.call(this, () => {
      const t0 = performance.now();
      fn();
      window.__frames[ms].push(performance.now() - t0);
    }, ms);
  };
`;

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};

const server = await staticServer();
for (const scale of [1, 2]) {
  const browser = await launchBrowser({ deviceScaleFactor: scale });
  try {
    console.log(`device pixel ratio ${scale}`);
    console.log('size       state  frames  median ms  p95 ms  frames/s');
    for (const [width, height] of [[400, 700], [1200, 800]]) {
      const page = await browser.context.newPage();
      await page.setViewportSize({ width, height });
      await page.addInitScript(PROBE);

      await page.goto(`${server.url}/?state=on`);
      await page.waitForFunction(() => window.VelarixGlobe.snapshot().maskLoaded);
      await page.evaluate(() => { window.__frames[33].length = 0; });
      const started = Date.now();
      await page.waitForFunction((n) => window.__frames[33].length >= n, FRAMES, { timeout: 60000, polling: 200 });
      const seconds = (Date.now() - started) / 1000;
      const on = (await page.evaluate(() => window.__frames[33])).slice(0, FRAMES);
      console.log(`${`${width}x${height}`.padEnd(10)} on     ${String(on.length).padStart(6)}  ${quantile(on, 0.5).toFixed(3).padStart(9)}  ${quantile(on, 0.95).toFixed(3).padStart(6)}  ${(FRAMES / seconds).toFixed(1).padStart(8)}`);

      await page.goto(`${server.url}/?state=off`);
      await page.waitForFunction(() => window.VelarixGlobe.snapshot().maskLoaded);
      await page.waitForTimeout(500);
      await page.evaluate(() => { window.__frames[120].length = 0; window.__frames[33].length = 0; });
      await page.waitForTimeout(REST_SECONDS * 1000);
      const rest = await page.evaluate(() => [...window.__frames[120], ...window.__frames[33]]);
      console.log(`${`${width}x${height}`.padEnd(10)} rest   ${String(rest.length).padStart(6)}  ${quantile(rest, 0.5).toFixed(3).padStart(9)}  ${quantile(rest, 0.95).toFixed(3).padStart(6)}  ${(rest.length / REST_SECONDS).toFixed(1).padStart(8)}`);
      await page.close();
    }
  } finally {
    await browser.close();
  }
}
await server.close();

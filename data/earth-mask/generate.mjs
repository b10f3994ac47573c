#!/usr/bin/env node
// Rasterises Natural Earth 1:50m land (public domain, from the npm package world-atlas) into the
// globe's land mask: a 2048x1024 equirectangular, 4-bit grey PNG with partial coverage along the
// coasts, written to frontend/earth-mask.js as a data URI.
//
// Inputs come from tests/ui/node_modules (run `npm ci` there first). Usage:
//   node data/earth-mask/generate.mjs [output.js]
import { createRequire } from 'node:module';
import { writeFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const require = createRequire(resolve(root, 'tests/ui/package.json'));
const topojson = require('topojson-client');
const land50m = require('world-atlas/land-50m.json');

const W = 2048, H = 1024;
const SUB = 8; // sub-scanlines per pixel row; horizontal coverage is exact
const LEVELS = 15; // 4-bit grey: levels 0..15, grey = level * 17

// Longitude/latitude to pixel coordinates.
const px = (lon) => ((lon + 180) / 360) * W;
const py = (lat) => ((90 - lat) / 180) * H;

// Makes a ring continuous in longitude (the source cuts some rings at the antimeridian with a
// jump of 360 degrees). A ring that circles a pole ends 360 degrees away from its start; it is
// closed along the pole.
function unwrapRing(ring) {
  const out = [];
  let off = 0, prev = ring[0][0];
  for (const [lon, lat] of ring) {
    const d = lon + off - prev;
    if (d > 180) off -= 360;
    else if (d < -180) off += 360;
    prev = lon + off;
    out.push([prev, lat]);
  }
  const turn = out[out.length - 1][0] - out[0][0];
  if (Math.abs(turn) > 180) {
    const meanLat = out.reduce((s, p) => s + p[1], 0) / out.length;
    const pole = meanLat < 0 ? -90 : 90;
    out.push([out[out.length - 1][0], pole], [out[0][0], pole]);
  }
  return out;
}

// Crossings of every edge with every sub-scanline, bucketed by sub-scanline. Each ring is placed
// at every 360-degree shift that can reach the map, so pieces beyond the antimeridian wrap round.
function crossings(rings) {
  const rows = Array.from({ length: H * SUB }, () => []);
  for (const ring of rings) {
    let lo = Infinity, hi = -Infinity;
    for (const [lon] of ring) { lo = Math.min(lo, lon); hi = Math.max(hi, lon); }
    for (let k = -2; k <= 2; k++) {
      const shift = k * 360;
      if (hi + shift < -180 || lo + shift > 180) continue;
      for (let i = 0; i < ring.length; i++) {
        const a = ring[i], b = ring[(i + 1) % ring.length];
        const x0 = px(a[0] + shift), y0 = py(a[1]) * SUB;
        const x1 = px(b[0] + shift), y1 = py(b[1]) * SUB;
        if (y0 === y1) continue;
        const ymin = Math.min(y0, y1), ymax = Math.max(y0, y1);
        // sub-scanline j samples at j + 0.5
        const j0 = Math.max(0, Math.ceil(ymin - 0.5)), j1 = Math.min(H * SUB - 1, Math.ceil(ymax - 0.5) - 1);
        for (let j = j0; j <= j1; j++) {
          const t = (j + 0.5 - y0) / (y1 - y0);
          rows[j].push(x0 + t * (x1 - x0));
        }
      }
    }
  }
  return rows;
}

function rasterise(rings) {
  const rows = crossings(rings);
  const cover = new Float64Array(W * H);
  for (let j = 0; j < rows.length; j++) {
    const xs = rows[j].sort((a, b) => a - b);
    const base = Math.floor(j / SUB) * W;
    for (let i = 0; i + 1 < xs.length; i += 2) { // even-odd: land between pairs
      const a = Math.max(0, xs[i]), b = Math.min(W, xs[i + 1]);
      if (b <= a) continue;
      const ca = Math.floor(a), cb = Math.floor(b);
      if (ca === cb) { cover[base + ca] += b - a; continue; }
      cover[base + ca] += ca + 1 - a;
      for (let c = ca + 1; c < cb; c++) cover[base + c] += 1;
      if (cb < W) cover[base + cb] += b - cb;
    }
  }
  const levels = new Uint8Array(W * H);
  for (let i = 0; i < cover.length; i++) {
    levels[i] = Math.max(0, Math.min(LEVELS, Math.round((cover[i] / SUB) * LEVELS)));
  }
  return levels;
}

// --- PNG (4-bit indexed, grey palette) -----------------------------------------------------
const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}
function encodePng(levels) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(W, 0);
  ihdr.writeUInt32BE(H, 4);
  ihdr[8] = 4;  // bit depth
  ihdr[9] = 3;  // indexed colour
  ihdr[10] = 0; ihdr[11] = 0; ihdr[12] = 0; // deflate, adaptive filters, not interlaced
  const plte = Buffer.alloc(16 * 3);
  for (let i = 0; i < 16; i++) plte.fill(i * 17, i * 3, i * 3 + 3);
  const stride = W / 2;
  const raw = Buffer.alloc((stride + 1) * H);
  for (let y = 0; y < H; y++) {
    const o = y * (stride + 1);
    raw[o] = 0; // filter: none (the 4-bit rows are long runs and deflate well as they are)
    for (let x = 0; x < W; x += 2) {
      raw[o + 1 + x / 2] = (levels[y * W + x] << 4) | levels[y * W + x + 1];
    }
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('PLTE', plte),
    chunk('IDAT', deflateSync(raw, { level: 9, memLevel: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const land = topojson.feature(land50m, land50m.objects.land);
const rings = [];
for (const f of land.features) {
  const polys = f.geometry.type === 'Polygon' ? [f.geometry.coordinates] : f.geometry.coordinates;
  for (const poly of polys) for (const ring of poly) rings.push(unwrapRing(ring));
}
const png = encodePng(rasterise(rings));
const out = process.argv[2] || resolve(root, 'frontend/earth-mask.js');
writeFileSync(out,
  '// Land mask of the globe: Natural Earth 1:50m land (public domain), 2048x1024 equirectangular, 4-bit grey.\n' +
  '// Generated by data/earth-mask/generate.mjs from the npm package world-atlas; do not edit by hand.\n' +
  `window.VELARIX_EARTH_MASK = "data:image/png;base64,${png.toString('base64')}";\n`);
console.log(`earth-mask: ${png.length} bytes of PNG -> ${out}`);

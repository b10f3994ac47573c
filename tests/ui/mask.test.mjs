// The committed land mask is what its generator makes, in the image form the globe reads.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { inflateSync } from 'node:zlib';
import { FRONTEND, ROOT } from './lib.mjs';

const committed = readFileSync(join(FRONTEND, 'earth-mask.js'), 'utf8');

test('earth-mask.js is up to date with its generator', () => {
  const dir = mkdtempSync(join(tmpdir(), 'vx-mask-'));
  try {
    const out = join(dir, 'earth-mask.js');
    execFileSync(process.execPath, [join(ROOT, 'data/earth-mask/generate.mjs'), out], { stdio: 'ignore' });
    assert.ok(readFileSync(out, 'utf8') === committed, 'regenerate with: node data/earth-mask/generate.mjs');
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('the mask is a 2048x1024 4-bit grey-palette PNG with land, sea and coast levels', () => {
  const lines = committed.trimEnd().split('\n');
  assert.equal(lines.length, 3);
  assert.ok(lines[0].startsWith('//') && lines[1].startsWith('//'));
  const png = Buffer.from(lines[2].match(/^window\.VELARIX_EARTH_MASK = "data:image\/png;base64,([A-Za-z0-9+/=]+)";$/)[1], 'base64');

  const chunks = {};
  for (let at = 8; at < png.length;) {
    const len = png.readUInt32BE(at);
    const type = png.toString('ascii', at + 4, at + 8);
    chunks[type] = Buffer.concat([chunks[type] || Buffer.alloc(0), png.subarray(at + 8, at + 8 + len)]);
    at += 12 + len;
  }
  const ihdr = chunks.IHDR;
  assert.deepEqual([ihdr.readUInt32BE(0), ihdr.readUInt32BE(4), ihdr[8], ihdr[9], ihdr[12]], [2048, 1024, 4, 3, 0]);
  assert.equal(chunks.PLTE.length, 48);
  for (let i = 0; i < 16; i++) {
    const [r, g, b] = chunks.PLTE.subarray(i * 3, i * 3 + 3);
    assert.ok(r === g && g === b, 'grey palette');
  }

  // Row 512 is the equator: 1024 bytes of 4-bit pixels after the filter byte (filter none).
  const raw = inflateSync(chunks.IDAT);
  const level = (x, y) => {
    const row = raw.subarray(y * 1025, (y + 1) * 1025);
    assert.equal(row[0], 0);
    const byte = row[1 + (x >> 1)];
    return chunks.PLTE[3 * (x & 1 ? byte & 15 : byte >> 4)];
  };
  const px = (lon) => Math.floor(((lon + 180) / 360) * 2048);
  const py = (lat) => Math.floor(((90 - lat) / 180) * 1024);
  assert.equal(level(px(20), py(5)), 255, 'central Africa is land');
  assert.equal(level(px(-30), py(0)), 0, 'the Atlantic is sea');
  assert.equal(level(px(37.6), py(55.75)), 255, 'Moscow is on land');
  assert.equal(level(px(-150), py(-30)), 0, 'the South Pacific is sea');
  assert.equal(level(px(0), py(-89.5)), 255, 'Antarctica reaches the pole');
  const coast = new Set();
  for (let y = 0; y < 1024; y += 4) for (let x = 0; x < 2048; x++) coast.add(level(x, y));
  assert.ok(coast.size >= 8, `coasts have grey levels (${[...coast]})`);
});

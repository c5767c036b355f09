// The committed flag pictures: one per region code, 64x64 RGBA, IHDR/IDAT/IEND only, transparent
// around the flag, and the shared pictures identical byte for byte.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { CODES, SHARED } from '../../tools/flags/generate.mjs';
import { decodePng, readChunks } from '../../tools/flags/png.mjs';
import { UI } from './harness.mjs';

const dir = path.join(UI, 'flags');

test('exactly the 259 codes, each as XX.png', () => {
  assert.equal(CODES.length, 259);
  assert.equal(new Set(CODES).size, 259);
  for (const c of ['AC', 'CP', 'CQ', 'DG', 'EA', 'EU', 'IC', 'TA', 'UN', 'XK']) assert.ok(CODES.includes(c), c);
  const files = fs.readdirSync(dir).sort();
  assert.deepEqual(files, CODES.map((c) => c + '.png').sort());
});

test('format, chunks and framing of every picture', () => {
  for (const code of CODES) {
    const buf = fs.readFileSync(path.join(dir, code + '.png'));
    const chunks = readChunks(buf);
    assert.deepEqual(chunks.map((c) => c.type), ['IHDR', 'IDAT', 'IEND'], code);
    const ihdr = chunks[0].data;
    assert.deepEqual([ihdr.readUInt32BE(0), ihdr.readUInt32BE(4), ihdr[8], ihdr[9], ihdr[10], ihdr[11], ihdr[12]],
      [64, 64, 8, 6, 0, 0, 0], code);
    const { rgba } = decodePng(buf);
    let minX = 64, maxX = -1, minY = 64, maxY = -1, opaque = 0;
    for (let y = 0; y < 64; y++) {
      for (let x = 0; x < 64; x++) {
        const a = rgba[(y * 64 + x) * 4 + 3];
        if (a === 0) continue;
        minX = Math.min(minX, x); maxX = Math.max(maxX, x);
        minY = Math.min(minY, y); maxY = Math.max(maxY, y);
        if (a === 255) opaque++;
      }
    }
    // Transparent outside the flag's frame: about columns 3..60 and rows 11..52.
    assert.ok(minX >= 2 && maxX <= 61 && minY >= 10 && maxY <= 53, `${code}: ${minX}..${maxX} x ${minY}..${maxY}`);
    for (const [x, y] of [[0, 0], [63, 0], [0, 63], [63, 63], [32, 2], [32, 61]]) {
      assert.equal(rgba[(y * 64 + x) * 4 + 3], 0, `${code} at ${x},${y}`);
    }
    // The flag itself fills its frame (Nepal's pennant leaves much of it empty).
    assert.ok(opaque > (code === 'NP' ? 600 : 1500), `${code}: ${opaque} opaque pixels`);
  }
});

test('shared pictures are identical byte for byte', () => {
  const groups = [['AU', 'HM'], ['CP', 'FR', 'MF'], ['UM', 'US'], ['EA', 'ES'], ['BV', 'NO', 'SJ'], ['AC', 'SH', 'TA'], ['DG', 'IO']];
  for (const g of groups) {
    const first = fs.readFileSync(path.join(dir, g[0] + '.png'));
    for (const c of g.slice(1)) assert.ok(first.equals(fs.readFileSync(path.join(dir, c + '.png'))), `${g[0]} = ${c}`);
  }
  assert.equal(Object.keys(SHARED).length, groups.reduce((n, g) => n + g.length - 1, 0));
});

#!/usr/bin/env node
// Generates ui/flags/XX.png: one 64x64 RGBA picture of a waving flag per region code.
// Artwork comes from the npm package flag-icons (MIT, see LICENSES/flag-icons.txt) and,
// for Sark, from CQ.svg beside this script. rsvg-convert (Debian librsvg2-bin) rasterises the
// SVG; the wave, the shading and the PNG encoding are ours. The output is committed; run this
// by hand after changing the artwork or the drawing:  node tools/flags/generate.mjs
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { decodePng, encodePng } from './png.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');

export const CODES = (
  'AC AD AE AF AG AI AL AM AO AQ AR AS AT AU AW AX AZ BA BB BD BE BF BG BH BI BJ BL BM BN BO BQ BR ' +
  'BS BT BV BW BY BZ CA CC CD CF CG CH CI CK CL CM CN CO CP CQ CR CU CV CW CX CY CZ DE DG DJ DK DM ' +
  'DO DZ EA EC EE EG EH ER ES ET EU FI FJ FK FM FO FR GA GB GD GE GF GG GH GI GL GM GN GP GQ GR GS ' +
  'GT GU GW GY HK HM HN HR HT HU IC ID IE IL IM IN IO IQ IR IS IT JE JM JO JP KE KG KH KI KM KN KP ' +
  'KR KW KY KZ LA LB LC LI LK LR LS LT LU LV LY MA MC MD ME MF MG MH MK ML MM MN MO MP MQ MR MS MT ' +
  'MU MV MW MX MY MZ NA NC NE NF NG NI NL NO NP NR NU NZ OM PA PE PF PG PH PK PL PM PN PR PS PT PW ' +
  'PY QA RE RO RS RU RW SA SB SC SD SE SG SH SI SJ SK SL SM SN SO SR SS ST SV SX SY SZ TA TC TD TF ' +
  'TG TH TJ TK TL TM TN TO TR TT TV TW TZ UA UG UM UN US UY UZ VA VC VE VG VI VN VU WF WS XK YE YT ' +
  'ZA ZM ZW'
).split(' ');

// Codes that show another code's picture, byte for byte.
export const SHARED = {
  HM: 'AU', CP: 'FR', MF: 'FR', UM: 'US', EA: 'ES', BV: 'NO', SJ: 'NO', AC: 'SH', TA: 'SH', DG: 'IO',
};

// Frame of the flag inside the 64x64 picture, in pixels.
const SIZE = 64;
const X0 = 3, W = 58;        // columns 3..60
const Y0 = 13, H = 37;       // rows 13..49 before the wave
const AMP = 2;               // wave height: rows 11..52 in all
const SUB = 4;               // subsamples per pixel and axis
const SRC_W = W * SUB, SRC_H = Math.round(W * SUB * 3 / 4);

function svgFor(code) {
  if (code === 'CQ') return path.join(here, 'CQ.svg');
  return path.join(repo, 'node_modules/flag-icons/flags/4x3', code.toLowerCase() + '.svg');
}

function rasterise(svg, tmp) {
  const out = path.join(tmp, path.basename(svg, '.svg') + '.png');
  execFileSync('rsvg-convert', ['-w', String(SRC_W), '-h', String(SRC_H), '-o', out, svg]);
  const img = decodePng(fs.readFileSync(out));
  if (img.width !== SRC_W || img.height !== SRC_H) throw new Error(`${svg}: rendered ${img.width}x${img.height}`);
  return img.rgba;
}

// Draws the source picture as a flag waving along its length, lit from the upper left.
export function wave(src) {
  const out = Buffer.alloc(SIZE * SIZE * 4);
  for (let py = 0; py < SIZE; py++) {
    for (let px = 0; px < SIZE; px++) {
      let sa = 0, sr = 0, sg = 0, sb = 0;
      for (let j = 0; j < SUB; j++) {
        for (let i = 0; i < SUB; i++) {
          const x = px + (i + 0.5) / SUB, y = py + (j + 0.5) / SUB;
          const u = (x - X0) / W;
          if (u < 0 || u >= 1) continue;
          const theta = 2 * Math.PI * 1.15 * u - 0.6;
          const v = (y - Y0 - AMP * Math.sin(theta)) / H;
          if (v < 0 || v >= 1) continue;
          const si = (Math.min(SRC_H - 1, Math.floor(v * SRC_H)) * SRC_W + Math.min(SRC_W - 1, Math.floor(u * SRC_W))) * 4;
          const a = src[si + 3];
          if (a === 0) continue;
          // Folds facing the light are brighter, those turned away darker.
          const shade = -0.2 * Math.cos(theta) + 0.04 * (0.5 - v);
          const lit = (c) => (shade >= 0 ? c + (255 - c) * shade * 0.6 : c * (1 + shade));
          sa += a;
          sr += lit(src[si]) * a;
          sg += lit(src[si + 1]) * a;
          sb += lit(src[si + 2]) * a;
        }
      }
      const o = (py * SIZE + px) * 4;
      if (sa === 0) continue;
      out[o] = Math.round(sr / sa);
      out[o + 1] = Math.round(sg / sa);
      out[o + 2] = Math.round(sb / sa);
      out[o + 3] = Math.round(sa / (SUB * SUB));
    }
  }
  return out;
}

function main() {
  const dest = path.join(repo, 'ui/flags');
  fs.mkdirSync(dest, { recursive: true });
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'flags-'));
  const made = new Map();
  try {
    for (const code of CODES) {
      const from = SHARED[code] || code;
      if (!made.has(from)) made.set(from, encodePng(SIZE, SIZE, wave(rasterise(svgFor(from), tmp))));
      fs.writeFileSync(path.join(dest, code + '.png'), made.get(from));
    }
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
  console.log(`wrote ${CODES.length} pictures to ${path.relative(process.cwd(), dest) || '.'}`);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) main();

'use strict';
// The turning text-character globe behind the main screen.

// Land outlines: closed rings of [longitude, latitude] in degrees, east and north positive.
// Nothing crosses the 180th meridian (Eurasia stops at 180, North America starts at -168).
const LAND = [
  // North America
  [[-168, 65], [-162, 70], [-140, 70], [-128, 70], [-115, 68], [-100, 68], [-88, 68], [-82, 63],
   [-92, 59], [-82, 55], [-78, 62], [-65, 60], [-56, 52], [-60, 47], [-66, 44], [-70, 42],
   [-76, 36], [-81, 31], [-80, 25], [-83, 29], [-90, 30], [-97, 27], [-97, 21], [-87, 21],
   [-88, 16], [-83, 15], [-78, 8], [-86, 11], [-92, 14], [-105, 20], [-115, 30], [-124, 40],
   [-124, 48], [-140, 60], [-152, 58], [-165, 60]],
  // Greenland
  [[-44, 60], [-50, 64], [-54, 70], [-58, 76], [-68, 77], [-60, 82], [-35, 83], [-20, 80],
   [-20, 70], [-32, 67]],
  // South America
  [[-77, 8], [-72, 12], [-62, 11], [-52, 5], [-50, 0], [-44, -2], [-35, -5], [-35, -9],
   [-39, -15], [-41, -22], [-48, -26], [-53, -34], [-58, -38], [-62, -40], [-65, -45], [-68, -50],
   [-68, -54], [-72, -52], [-75, -46], [-73, -38], [-71, -30], [-70, -18], [-76, -14], [-81, -6],
   [-80, 0], [-78, 5]],
  // Eurasia
  [[-9, 43], [-9, 37], [-6, 36], [-2, 36.5], [0, 39], [3, 42], [3, 43.5], [7, 43.5],
   [9, 44], [12, 42], [16, 38], [18, 40], [13, 45.5], [19, 42], [20, 39], [23, 36.5],
   [26, 41], [27, 37], [30, 36.5], [36, 36.5], [35, 33], [34, 31.5], [35, 28],
   [39, 22], [43, 13], [52, 16], [56, 18], [59, 22], [56, 26], [51, 24],
   [48, 30], [51, 28], [56, 27], [62, 25], [67, 24.5], [70, 21], [73, 16], [77, 8],
   [80, 15], [87, 21], [91, 22], [94, 18], [98, 16], [98, 8], [103, 1.5],
   [105, 9], [109, 12], [106, 20], [110, 21], [117, 24], [122, 30], [119, 38], [122, 40],
   [127, 35], [130, 42], [135, 43], [141, 49], [137, 54], [142, 59], [156, 57],
   [156, 51], [163, 57], [170, 60], [180, 65], [180, 69], [160, 70], [140, 72], [113, 74],
   [105, 78], [95, 76], [80, 73], [68, 69], [50, 68], [40, 66], [35, 69], [25, 71],
   [15, 68], [5, 61], [11, 59], [19, 60], [25, 65], [29, 60], [21, 57], [14, 54],
   [8, 55.3], [5, 53], [2, 51], [-4.5, 48.5], [-1, 44.5], [-2, 43.5]],
  // Africa
  [[-6, 35.8], [3, 37], [10, 37], [11, 33], [15, 32], [20, 31], [25, 32],
   [32, 31.5], [34, 28], [35, 24], [38, 18], [43, 12], [51, 12], [48, 5], [42, -2],
   [40, -10], [35, -24], [33, -28], [27, -34], [20, -35], [18, -32], [15, -27],
   [12, -17], [13, -12], [9, -1], [9, 4], [5, 6], [-3, 5], [-8, 4.5], [-13, 8],
   [-17, 14], [-17, 21], [-13, 27], [-9, 33]],
  // Madagascar
  [[44, -25], [47, -25], [50, -15], [49, -12], [44, -17]],
  // Great Britain
  [[-5.5, 50], [1.5, 51], [1.5, 53], [-1.5, 55.3], [-2, 57.5], [-3, 58.5], [-5, 58.5], [-6, 56],
   [-3, 54.5]],
  // Ireland
  [[-10, 51.5], [-6, 52], [-6, 54], [-7.5, 55.5], [-10, 54]],
  // Iceland
  [[-24, 65], [-22, 66.5], [-15, 66.5], [-13, 65], [-18, 63.5]],
  // Honshu with Kyushu
  [[130, 31], [132, 33], [135, 33.5], [140, 35], [141, 38], [142, 40], [140, 41], [139.5, 38],
   [136, 37], [132, 35.5], [129.5, 33.5]],
  // Hokkaido
  [[140, 41.5], [141, 45.5], [145.5, 44], [145, 43], [141.5, 42]],
  // Australia
  [[114, -22], [114, -26], [115, -34], [118, -35], [124, -34], [129, -32], [135, -35], [138, -35],
   [140, -38], [145, -39], [150, -37], [153, -32], [153, -25], [146, -19], [145, -15], [142, -11],
   [141, -17], [136, -15], [137, -12], [131, -11], [126, -14], [122, -18]],
  // New Zealand
  [[172.5, -34.5], [178.5, -37.5], [174, -41.5], [171, -46], [166.5, -46], [172, -40.5]],
  // Sumatra
  [[95, 5.5], [98, 4], [104, -1], [106, -6], [104, -5.5], [100, -1]],
  // Borneo
  [[109, 2], [111, -3], [116, -4], [118, 1], [119, 5], [117, 7], [113, 3]],
  // Java
  [[105, -6], [114, -7], [114, -8.5], [106, -7]],
  // New Guinea
  [[131, -1], [138, -1.5], [144, -3.5], [147, -6], [150, -10.5], [141, -9], [137, -5]],
  // The Philippines
  [[120, 18.5], [122, 18.5], [124, 13], [126, 7], [122, 7], [120, 14]],
];

const COLS = 72;
const ROWS = 50;
const SHADE = ' .:-=+*#%@';
const GLOBE_FRAME_INTERVAL = 125;

// Even-odd crossing test of the point (x, y) against one ring.
function inside(x, y, poly) {
  let c = false;
  for (let i = 0, j = poly.length - 1; i < poly.length; j = i++) {
    const xi = poly[i][0], yi = poly[i][1];
    const xj = poly[j][0], yj = poly[j][1];
    if ((yi > y) !== (yj > y) && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) c = !c;
  }
  return c;
}

// Land mask on a one-degree grid: row 0 is latitude 89.5, column 0 longitude -179.5.
const MAP = (() => {
  const rows = [];
  for (let r = 0; r < 180; r++) {
    const row = new Uint8Array(360);
    const lat = 89.5 - r;
    for (let c = 0; c < 360; c++) {
      const lon = c - 180 + 0.5;
      for (const poly of LAND) {
        if (inside(lon, lat, poly)) {
          row[c] = 1;
          break;
        }
      }
    }
    rows.push(row);
  }
  return rows;
})();

// One frame as text: ROWS lines of COLS characters, each ending in a line break; the centre of
// the disc shows longitude rot.
function frame(rot) {
  let out = '';
  for (let y = 0; y < ROWS; y++) {
    const ny = ((y + 0.5) / ROWS) * 2 - 1;
    let line = '';
    for (let x = 0; x < COLS; x++) {
      const nx = ((x + 0.5) / COLS) * 2 - 1;
      const d = nx * nx + ny * ny;
      if (d > 1) {
        line += ' ';
        continue;
      }
      const nz = Math.sqrt(1 - d);
      const lat = Math.asin(-ny) * 57.2958;
      let lon = Math.atan2(nx, nz) * 57.2958 + rot;
      lon = (((lon + 540) % 360) + 360) % 360 - 180;
      const light = Math.max(0, -0.45 * nx - 0.35 * ny + 0.82 * nz);
      const r = Math.min(179, Math.floor(89.5 - lat + 0.5));
      const c = Math.min(359, Math.floor(lon + 180));
      const v = MAP[r][c] ? 0.35 + 0.65 * light : 0.22 * light;
      line += SHADE[Math.min(9, Math.floor(v * 9))];
    }
    out += line + '\n';
  }
  return out;
}

let measureCtx = null;

// Sizes the globe to the window: a square of 0.92 of the smaller side.
function fit(el) {
  const side = 0.92 * Math.min(window.innerWidth, window.innerHeight);
  const fs = Math.max(5, Math.floor(side / ROWS));
  el.style.fontSize = fs + 'px';
  el.style.lineHeight = fs + 'px';
  el.style.letterSpacing = '0px';
  if (!measureCtx) measureCtx = document.createElement('canvas').getContext('2d');
  let w = 0;
  if (measureCtx) {
    measureCtx.font = fs + 'px ' + getComputedStyle(el).fontFamily;
    w = measureCtx.measureText('#').width;
  }
  if (!w) w = 0.6 * fs;
  el.style.letterSpacing = ((ROWS * fs) / COLS - w).toFixed(2) + 'px';
}

function startGlobe(el) {
  let rot = -20;
  fit(el);
  window.addEventListener('resize', () => fit(el));
  el.textContent = frame(rot);
  setInterval(() => {
    if (document.hidden) return;
    rot = (rot + 2) % 360;
    el.textContent = frame(rot);
  }, GLOBE_FRAME_INTERVAL);
}

window.startGlobe = startGlobe;

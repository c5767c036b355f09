// The formatters and the globe, run inside the page.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { T0S, advance, launch, openPage, serve } from './harness.mjs';

let server, browser;
before(async () => { server = await serve(); browser = await launch(); });
after(async () => { await browser.close(); server.close(); });

test('formatter tables', async () => {
  const { page, close } = await openPage(browser, server);
  const cases = [
    ['ago', 0, 'ещё не было'], ['ago', null, 'ещё не было'], ['ago', T0S - 4, 'только что'],
    ['ago', T0S - 5, '5 с назад'], ['ago', T0S - 59, '59 с назад'], ['ago', T0S - 60, '1 мин назад'],
    ['ago', T0S - 7200, '120 мин назад'], ['ago', T0S + 100, 'только что'],
    ['hhmm', 59, '00:59'], ['hhmm', 3599, '59:59'], ['hhmm', 3600, '1:00:00'], ['hhmm', 25 * 3600 + 61, '25:01:01'],
    ['bytes', 0, '0 Б'], ['bytes', 1023, '1023 Б'], ['bytes', 1024, '1.0 КБ'], ['bytes', 1280, '1.3 КБ'],
    ['bytes', 1048575, '1024.0 КБ'], ['bytes', 1048576, '1.0 МБ'], ['bytes', 1073741824, '1.00 ГБ'],
    ['rub', undefined, '—'], ['rub', null, '—'], ['rub', 89, '89 ₽'], ['rub', 12.5, '12.50 ₽'],
    ['rub', 0, '0 ₽'], ['rub', 1.005, '1.01 ₽'], ['rub', -3, '-3 ₽'],
  ];
  const got = await page.evaluate((cs) => cs.map(([f, v]) => window[f](v)), cases);
  assert.deepEqual(got, cases.map((c) => c[2]));
  await close();
});

test('land table and mask', async () => {
  const { page, close } = await openPage(browser, server);
  const r = await page.evaluate(() => ({
    n: LAND.length,
    counts: LAND.map((p) => p.length),
    madagascar: LAND[5],
    iceland: LAND[8],
    na: LAND[0].slice(0, 3).concat([LAND[0][LAND[0].length - 1]]),
    rows: MAP.length,
    cols: MAP.every((row) => row.length === 360),
    // Spot checks: Moscow, Sahara, mid-Atlantic, Pacific, Australia.
    spots: [[37.5, 55.5], [15, 22], [-35, 30], [-150, 0], [134, -25]].map(([lon, lat]) =>
      MAP[Math.floor(89.5 - lat + 0.5)][Math.floor(lon + 180)]),
    same: (() => {
      for (let r = 0; r < 180; r += 7) for (let c = 0; c < 360; c += 3) {
        const want = LAND.some((p) => inside(c - 180 + 0.5, 89.5 - r, p)) ? 1 : 0;
        if (MAP[r][c] !== want) return [r, c];
      }
      return true;
    })(),
    east: Math.max(...LAND.flat().map((v) => v[0])),
    west: Math.min(...LAND.flat().map((v) => v[0])),
  }));
  assert.equal(r.n, 18);
  assert.deepEqual(r.counts, [36, 10, 26, 90, 34, 5, 9, 5, 5, 11, 5, 22, 6, 6, 7, 4, 7, 6]);
  assert.deepEqual(r.madagascar, [[44, -25], [47, -25], [50, -15], [49, -12], [44, -17]]);
  assert.deepEqual(r.iceland, [[-24, 65], [-22, 66.5], [-15, 66.5], [-13, 65], [-18, 63.5]]);
  assert.deepEqual(r.na, [[-168, 65], [-162, 70], [-140, 70], [-165, 60]]);
  assert.equal(r.rows, 180);
  assert.ok(r.cols);
  assert.deepEqual(r.spots, [1, 1, 0, 0, 1]);
  assert.equal(r.same, true);
  assert.equal(r.east, 180);
  assert.equal(r.west, -168);
  await close();
});

test('frames: size, characters, centre longitude', async () => {
  const { page, close } = await openPage(browser, server);
  const r = await page.evaluate(() => {
    const f = frame(-20);
    const lines = f.split('\n');
    const sea = new Set(), land = new Set();
    let outsideOk = true;
    for (const rot of [-20, 0, 90, 200]) {
      const ls = frame(rot).split('\n');
      for (let y = 0; y < 50; y++) for (let x = 0; x < 72; x++) {
        const nx = ((x + 0.5) / 72) * 2 - 1, ny = ((y + 0.5) / 50) * 2 - 1;
        const ch = ls[y][x];
        if (nx * nx + ny * ny > 1) { if (ch !== ' ') outsideOk = false; continue; }
        const lat = Math.asin(-ny) * 57.2958;
        const lon = ((Math.atan2(nx, Math.sqrt(1 - nx * nx - ny * ny)) * 57.2958 + rot + 540) % 360) - 180;
        (MAP[Math.min(179, Math.floor(89.5 - lat + 0.5))][Math.min(359, Math.floor(lon + 180))] ? land : sea).add(ch);
      }
    }
    // At rot 15 the centre of the disc (equator, longitude 15) is in Africa; at -30 in the Atlantic.
    const mid = (rot) => frame(rot).split('\n')[25][36];
    return { len: f.length, lines: lines.length, last: lines[50], widths: lines.slice(0, 50).every((l) => l.length === 72),
      sea: [...sea].sort().join(''), land: [...land].sort().join(''), outsideOk, africa: mid(15), atlantic: mid(-30) };
  });
  assert.equal(r.len, 50 * 73);
  assert.equal(r.lines, 51);
  assert.equal(r.last, '');
  assert.ok(r.widths);
  assert.ok(r.outsideOk);
  assert.match(r.sea, /^[ .]+$/);
  assert.match(r.land, /^[-=+*#%]+$/);
  assert.match(r.africa, /[-=+*#%]/);
  assert.match(r.atlantic, /[ .]/);
  await close();
});

test('fit to the window', async () => {
  const cases = [[{ width: 1000, height: 720 }, 13], [{ width: 900, height: 660 }, 12], [{ width: 300, height: 250 }, 5]];
  const { page, close } = await openPage(browser, server, { viewport: cases[0][0] });
  for (const [viewport, fs] of cases) {
    await page.setViewportSize(viewport);
    // The resize event arrives on its own; wait for the globe to follow it.
    for (let i = 0; i < 200 && (await page.evaluate(() => document.getElementById('globe').style.fontSize)) !== fs + 'px'; i++) {
      await new Promise((r) => setTimeout(r, 5));
    }
    const r = await page.evaluate(() => {
      const g = document.getElementById('globe');
      const b = g.getBoundingClientRect();
      return { fs: g.style.fontSize, lh: g.style.lineHeight, ls: g.style.letterSpacing, w: b.width, h: b.height };
    });
    assert.equal(r.fs, fs + 'px');
    assert.equal(r.lh, fs + 'px');
    assert.match(r.ls, /^-?\d+(\.\d{1,2})?px$/);
    // 72 columns as wide as 50 lines are high.
    assert.ok(Math.abs(r.w - 50 * fs) <= 2, `width ${r.w} for ${fs}px`);
    assert.equal(r.h, 50 * fs);
  }
  await close();
});

test('eight frames a second, standing still while hidden', async () => {
  const { page, close } = await openPage(browser, server);
  const g = () => page.evaluate(() => document.getElementById('globe').textContent);
  assert.equal(await g(), await page.evaluate(() => frame(-20)));
  await advance(page, 125);
  assert.equal(await g(), await page.evaluate(() => frame(-18)));
  await advance(page, 125 * 10);
  assert.equal(await g(), await page.evaluate(() => frame(2)));
  await page.evaluate(() => { window.__hidden = true; });
  await advance(page, 1000);
  assert.equal(await g(), await page.evaluate(() => frame(2)));
  await page.evaluate(() => { window.__hidden = false; });
  await advance(page, 125);
  assert.equal(await g(), await page.evaluate(() => frame(4)));
  // One turn is 180 frames; the angle wraps to 0 after 358.
  await advance(page, 125 * 177, 5000);
  assert.equal(await g(), await page.evaluate(() => frame(358)));
  await advance(page, 125);
  assert.equal(await g(), await page.evaluate(() => frame(0)));
  await close();
});

#!/usr/bin/env node
// Times, in Debian's Chromium, one globe frame, drawing a snapshot with 50 servers (the latter
// side by side with building and laying out as many bare elements, a yardstick for the machine),
// and drawing the server list after its pings changed, at 50 and 400 servers. Prints medians;
// run by hand:  node bench/page/page_bench.mjs [REV]
// With REV (a git revision, such as main), the draw after a ping change is timed as well with
// that revision's app.js and app.css, in turns with the working tree's in the same browser.
import { execFileSync } from 'node:child_process';
import { CABINET, UI, launch, openPage, serve, settle, snap } from '../../tests/page/harness.mjs';

const rev = process.argv[2];
const server = await serve();
const browser = await launch();
const { page, close } = await openPage(browser, server, { clock: false });
const servers = Array.from({ length: 50 }, (_, i) => ({
  id: i + 1, name: 'Сервер ' + (i + 1), city: 'Город', country_code: ['NL', 'DE', 'FI', 'RU', 'US'][i % 5],
  status: i % 7 ? 'ok' : 'busy', online_users: i * 3, max_users: 200, ping_ms: 20 + i,
}));
const r = await page.evaluate((s) => {
  const median = (f, n) => {
    const t = [];
    for (let i = 0; i < n; i++) { const a = performance.now(); f(i); t.push(performance.now() - a); }
    t.sort((x, y) => x - y);
    return t[n >> 1];
  };
  const g = document.getElementById('globe');
  for (let i = 0; i < 50; i++) frame(i * 2);
  const frameMs = median((i) => { g.textContent = frame((i * 2) % 360); }, 400);
  for (let i = 0; i < 20; i++) render(s);
  const renderMs = median(() => { render(s); document.body.offsetHeight; }, 200);
  // The yardstick: as many plain text elements as the server list holds, in a box of its own.
  const box = document.createElement('div');
  box.style.cssText = 'position:fixed;left:0;top:0;width:250px;height:700px;overflow:auto';
  document.body.append(box);
  const count = document.getElementById('servers').getElementsByTagName('*').length;
  const plain = () => Array.from({ length: count }, (_, i) => {
    const d = document.createElement('div');
    d.textContent = 'Сервер ' + i;
    return d;
  });
  const plainMs = median(() => { box.replaceChildren(...plain()); document.body.offsetHeight; }, 200);
  box.remove();
  return { frameMs, renderMs, plainMs, count };
}, snap({ servers }));
console.log(`globe frame (compute + set text): median ${r.frameMs.toFixed(3)} ms`);
console.log(`render with 50 servers (incl. layout): median ${r.renderMs.toFixed(3)} ms`);
console.log(`${r.count} plain elements built and laid out: median ${r.plainMs.toFixed(3)} ms ` +
  `(render / plain: ${(r.renderMs / r.plainMs).toFixed(2)})`);

// The draw after a ping change: two lists that differ only in their pings, drawn in turns, so
// that every draw finds the lines changed and measures the cities again.
const CITIES = ['Амстердам', 'Санкт-Петербург', 'Рим', 'Лос-Анджелес', 'Екатеринбург', 'Токио', 'Франкфурт-на-Майне'];
const list = (n, shift) => Array.from({ length: n }, (_, i) => ({
  id: i + 1, name: 'Сервер ' + (i + 1), city: CITIES[i % CITIES.length], country_code: ['NL', 'DE', 'FI', 'RU', 'US'][i % 5],
  status: i % 7 ? 'ok' : 'busy', online_users: (i * 37) % 1500, max_users: 2000, ping_ms: 8 + ((i * 13 + shift) % 240),
}));

// A page with another revision's script and style sheet in place of the working tree's.
async function openRevision(name) {
  const show = (file) => execFileSync('git', ['show', `${name}:ui/${file}`], { cwd: UI, encoding: 'utf8' });
  const files = { 'app.js': show('app.js').replaceAll('@VELMORANT_CABINET@', CABINET), 'app.css': show('app.css') };
  const opened = await openPage(browser, server, { clock: false, start: false });
  for (const [file, body] of Object.entries(files)) {
    await opened.page.route('**/' + file, (route) => route.fulfill({ body, contentType: file.endsWith('.js') ? 'text/javascript' : 'text/css' }));
  }
  await opened.page.goto(`http://127.0.0.1:${server.address().port}/index.html`);
  await settle(opened.page);
  return opened;
}

// One draw of the snapshot, with its layout, in ms.
const drawOnce = (p, s) => p.evaluate((x) => {
  const a = performance.now();
  render(x);
  document.body.offsetHeight;
  return performance.now() - a;
}, s);

const median = (t) => [...t].sort((x, y) => x - y)[t.length >> 1];
const other = rev ? await openRevision(rev) : null;
const sides = [['working tree', page], ...(other ? [[rev, other.page]] : [])];
for (const n of [50, 400]) {
  const snaps = [snap({ servers: list(n, 0) }), snap({ servers: list(n, 1) })];
  const times = sides.map(() => []);
  // At least 5 draws each and 3 s in all, at most 41 draws each, the sides in turns.
  const start = Date.now();
  for (let i = 0; i < 41 && (i < 5 || Date.now() - start < 3000); i++) {
    for (const [k, [, p]] of sides.entries()) times[k].push(await drawOnce(p, snaps[i % 2]));
  }
  const figures = sides.map(([name], k) => `${name} ${median(times[k]).toFixed(1)} ms (${times[k].length} draws)`);
  console.log(`draw after a ping change, ${n} servers (incl. layout): median ${figures.join(', ')}`);
}
if (other) await other.close();
await close();
await browser.close();
server.close();

#!/usr/bin/env node
// Times, in Debian's Chromium, one globe frame and drawing a snapshot with 50 servers, the latter
// side by side with building and laying out as many bare elements (a yardstick for the machine).
// Prints medians; run by hand:  node bench/page/page_bench.mjs
import { launch, openPage, serve, snap } from '../../tests/page/harness.mjs';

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
  return { frameMs, renderMs, plainMs, count };
}, snap({ servers }));
console.log(`globe frame (compute + set text): median ${r.frameMs.toFixed(3)} ms`);
console.log(`render with 50 servers (incl. layout): median ${r.renderMs.toFixed(3)} ms`);
console.log(`${r.count} plain elements built and laid out: median ${r.plainMs.toFixed(3)} ms ` +
  `(render / plain: ${(r.renderMs / r.plainMs).toFixed(2)})`);
await close();
await browser.close();
server.close();

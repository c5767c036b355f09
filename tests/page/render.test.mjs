// Drawing the snapshot: screens, status lines, server buttons, cards, and service values that
// hold markup shown as text.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Fail, T0S, advance, isHidden, isolated, laidOutLtr, launch, openPage, serve, snap, text } from './harness.mjs';

let server, browser;
before(async () => { server = await serve(); browser = await launch(); });
after(async () => { await browser.close(); server.close(); });

const render = (page, s) => page.evaluate((x) => render(x), s);

test('nothing shows before the first snapshot; polling every 2 s', async () => {
  const { page, host, close } = await openPage(browser, server, { start: false });
  let answer;
  host.on('state', () => new Promise((r) => { answer = r; }));
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  for (const id of ['login', 'main', 'topup', 'history', 'nomoney', 'toast', 'upd-box', 'pw-err', 'login-wait']) {
    assert.ok(await isHidden(page, id), 'hidden at load: ' + id);
  }
  await page.click('#power', { force: true }).catch(() => {});
  assert.equal(host.count('state'), 1);
  assert.equal(host.count('connect'), 0);
  answer(snap());
  await advance(page, 0);
  assert.ok(!(await isHidden(page, 'main')));
  host.on('state', () => snap());
  await advance(page, 1999);
  assert.equal(host.count('state'), 1);
  await advance(page, 1);
  assert.equal(host.count('state'), 2);
  await advance(page, 4000);
  assert.equal(host.count('state'), 4);
  // A failing poll shows nothing and keeps what was drawn.
  host.on('state', () => new Fail('Нет связи'));
  await advance(page, 2000);
  assert.ok(await isHidden(page, 'toast'));
  assert.ok(!(await isHidden(page, 'main')));
  await close();
});

test('status lines, power button and connection card', async () => {
  const { page, close } = await openPage(browser, server);
  const on = snap({ vpn: { err: null, hs: T0S - 30, rx: 1536, since: T0S - 3725, st: 'on', tx: 5 * 1048576 } });
  await render(page, on);
  assert.equal(await page.getAttribute('#power', 'class'), 'power on');
  assert.ok(await page.evaluate(() => document.getElementById('main').classList.contains('on')));
  assert.equal(await text(page, '#status'), 'Подключено');
  assert.equal(await text(page, '#status-sub'), 'Амстердам · 1:02:05');
  const card = async () => Promise.all(['c-st', 'c-srv', 'c-time', 'c-rx', 'c-tx', 'c-hs', 'c-dev'].map((i) => text(page, '#' + i)));
  assert.deepEqual(await card(), ['подключено', 'Амстердам', '1:02:05', '1.5 КБ', '5.0 МБ', '30 с назад', 'A1B2']);
  assert.equal(await page.$eval('#c-st', (e) => getComputedStyle(e).color), 'rgb(52, 199, 89)');

  await render(page, snap({ device: { code: 'X', name: 'n', server_id: 1 }, vpn: { ...on.vpn } }));
  assert.equal(await text(page, '#status-sub'), ' · 1:02:05');
  assert.equal(await text(page, '#c-srv'), '—');

  await render(page, snap({ vpn: { ...on.vpn, st: 'connecting' } }));
  assert.equal(await page.getAttribute('#power', 'class'), 'power busy');
  assert.ok(!(await page.evaluate(() => document.getElementById('main').classList.contains('on'))));
  assert.equal(await text(page, '#status'), 'Подключаем…');
  assert.equal(await text(page, '#status-sub'), 'Секунду');
  assert.deepEqual(await card(), ['подключаем', 'Амстердам', '—', '—', '—', '—', 'A1B2']);

  await render(page, snap({ vpn: { ...on.vpn, st: 'off', err: 'Туннель неожиданно завершился' } }));
  assert.equal(await page.getAttribute('#power', 'class'), 'power off');
  assert.equal(await text(page, '#status'), 'Не подключено');
  assert.equal(await text(page, '#status-sub'), 'Туннель неожиданно завершился');
  assert.equal(await text(page, '#c-st'), 'выключено');
  assert.notEqual(await page.$eval('#c-st', (e) => getComputedStyle(e).color), 'rgb(52, 199, 89)');

  await render(page, snap({ device: null }));
  assert.equal(await text(page, '#status-sub'), 'Нажмите, чтобы подключить');
  assert.equal(await text(page, '#c-dev'), '—');
  assert.equal(await text(page, '#btn-rename'), '—');
  assert.equal(await text(page, '#s-ver'), '0.1.3');

  // Without administrator rights the detail line says so in every state.
  for (const st of ['on', 'connecting', 'off']) {
    await render(page, snap({ root: false, vpn: { ...on.vpn, st } }));
    assert.equal(await text(page, '#status-sub'), 'Нужны права администратора (sudo)');
  }
  await render(page, snap({ root: undefined }));
  assert.equal(await text(page, '#status-sub'), 'Нужны права администратора (sudo)');
  await close();
});

test('the connection time reads the clock once per drawing', async () => {
  const { page, close } = await openPage(browser, server);
  // A clock that moves on by a second at every reading: two readings in one drawing would show
  // two different times.
  const shown = await page.evaluate((since) => {
    const real = Date.now;
    let t = real();
    Date.now = () => (t += 1000);
    try {
      render({ ...S, vpn: { err: null, hs: 0, rx: 0, since, st: 'on', tx: 0 } });
    } finally {
      Date.now = real;
    }
    return [document.getElementById('status-sub').textContent, document.getElementById('c-time').textContent];
  }, T0S - 27);
  assert.equal(shown[0], 'Амстердам · ' + shown[1]);
  assert.match(shown[1], /^00:2\d$/);
  await close();
});

test('mode buttons and hint', async () => {
  const { page, close } = await openPage(browser, server);
  const modes = () => page.$$eval('.mode-btn', (bs) => bs.map((b) => b.dataset.mode + ':' + b.classList.contains('on')));
  await render(page, snap({ mode: 'full' }));
  assert.deepEqual(await modes(), ['split:false', 'full:true']);
  assert.equal(await text(page, '#mode-hint'), 'Весь трафик: всё идёт через VPN, включая российские сайты');
  await render(page, snap({ mode: 'split' }));
  assert.deepEqual(await modes(), ['split:true', 'full:false']);
  assert.equal(await text(page, '#mode-hint'), 'Сплит: российские сайты и банки идут напрямую, остальное через VPN');
  await close();
});

test('server buttons', async () => {
  const { page, close } = await openPage(browser, server);
  await render(page, snap({
    offline: true,
    servers: [
      { id: 1, name: 'A', city: 'Город', country_code: 'ru', status: 'ok', online_users: 150, max_users: 100, ping_ms: 12.6 },
      { id: 2, name: 'B', country_code: 'GB', status: 'down', online_users: 1, max_users: 0 },
      { id: 3, name: 'C', city: 'X', status: 'busy', online_users: 1, max_users: 3, ping_ms: null },
      { id: '1', name: 'D', country_code: 'UK', status: 'ok', max_users: 10, ping_ms: 7.5 },
      { id: 5, name: 'E', country_code: 'no', status: 'ok', online_users: 0 },
    ],
  }));
  await advance(page, 0);
  await page.waitForFunction(() => [...document.querySelectorAll('.srv img')].every((i) => i.complete));
  const rows = await page.$$eval('.srv', (bs) => bs.map((b) => ({
    cls: b.className, id: b.getAttribute('data-id'), disabled: b.disabled,
    src: b.querySelector('img').getAttribute('src'), alt: b.querySelector('img').alt,
    shown: b.querySelector('img').style.visibility !== 'hidden' && b.querySelector('img').naturalWidth > 0,
    n: b.querySelector('.n').textContent, c: b.querySelector('.c').textContent,
    dot: b.querySelector('.c .dot').className, ping: b.querySelector('.ping').textContent,
    load: b.querySelector('.load i').style.width,
  })));
  assert.deepEqual(rows.map((r) => r.cls), ['srv on', 'srv', 'srv', 'srv', 'srv']);
  assert.deepEqual(rows.map((r) => r.id), ['1', '2', '3', '1', '5']);
  assert.deepEqual(rows.map((r) => r.disabled), [false, true, false, false, false]);
  assert.deepEqual(rows.map((r) => r.src), ['flags/RU.png', 'flags/GB.png', 'flags/.png', 'flags/UK.png', 'flags/NO.png']);
  assert.deepEqual(rows.map((r) => r.alt), ['', '', '', '', '']);
  assert.deepEqual(rows.map((r) => r.shown), [true, true, false, false, true]);
  assert.deepEqual(rows.map((r) => r.n), ['A', 'B', 'C', 'D', 'E']);
  assert.deepEqual(rows.map((r) => r.c), ['Город · 150 онлайн', ' · 1 онлайн', 'X · 1 онлайн', '', ' · 0 онлайн']);
  assert.deepEqual(rows.map((r) => r.dot), ['dot', 'dot down', 'dot warn', 'dot', 'dot']);
  assert.deepEqual(rows.map((r) => r.ping), ['~13 мс', '', '', '~8 мс', '']);
  assert.deepEqual(rows.map((r) => r.load), ['100%', '0%', '33%', '0%', '0%']);
  // A missing picture keeps its place in the row.
  const box = await page.$eval('.srv:nth-child(3) img', (i) => { const r = i.getBoundingClientRect(); return [r.width, r.height]; });
  assert.deepEqual(box, [26, 26]);
  assert.ok(!(await isHidden(page, 'servers-offline')));
  const dotColours = await page.$$eval('.srv .dot', (ds) => ds.map((d) => getComputedStyle(d).backgroundColor));
  assert.deepEqual(dotColours.slice(0, 3), ['rgb(52, 199, 89)', 'rgb(255, 69, 58)', 'rgb(255, 204, 0)']);

  for (const servers of [null, {}, 'x', 5]) {
    await render(page, snap({ servers, offline: false }));
    assert.equal(await page.$$eval('.srv', (b) => b.length), 0);
    assert.ok(await isHidden(page, 'servers-offline'));
  }
  await close();
});

test('load bar: halves upwards for every pair of whole numbers', async () => {
  const { page, close } = await openPage(browser, server);
  const pairs = [[23, 40, '58%'], [29, 200, '15%'], [1, 8, '13%'], [7, 40, '18%'], [1, 3, '33%'], [2, 3, '67%'], [199, 200, '100%'],
    [1, 200, '1%'], [0, 200, '0%'], [4503599627370497, 9007199254740994, '50%']];
  await render(page, snap({ servers: pairs.map(([online_users, max_users], i) => ({ id: i, name: 'S', status: 'ok', online_users, max_users })) }));
  assert.deepEqual(await page.$$eval('.srv .load i', (is) => is.map((i) => i.style.width)), pairs.map((p) => p[2]));
  // Every pair up to 400 users against the exact rule: the whole per cent, plus one when the
  // remainder is at least half of the divisor.
  const wrong = await page.evaluate(() => {
    for (let max = 1; max <= 400; max++) {
      for (let online = 0; online <= max; online++) {
        const r = (100 * online) % max;
        const want = (100 * online - r) / max + (2 * r >= max ? 1 : 0);
        if (loadPct(online, max) !== want) return [online, max, loadPct(online, max), want];
      }
    }
    return null;
  });
  assert.equal(wrong, null);
  await close();
});

test('at the starting size the city gives way and the online count shows whole', async () => {
  const long = 'Санкт-Петербург-Главный-Вокзал';
  const servers = [
    ['Амстердам', 70, 40], ['Франкфурт', 124, 52.5], [long, 7, 8], [long, 99, null], [long, 999, 123], ['Рим', 12, null],
  ].map(([city, online_users, ping_ms], i) => ({ id: i + 1, name: 'Сервер ' + i, city, country_code: 'NL', status: 'ok', online_users, max_users: 1000, ping_ms }));
  const { page, close } = await openPage(browser, server);
  await render(page, snap({ servers }));
  const lines = await page.$$eval('.srv .c', (cs) => cs.map((c) => {
    // The part of the line that shows: its box within every box above it that clips.
    let [l, r] = [-Infinity, Infinity];
    for (let e = c; e; e = e.parentElement) {
      if (e !== c && getComputedStyle(e).overflowX === 'visible') continue;
      const b = e.getBoundingClientRect();
      [l, r] = [Math.max(l, b.left), Math.min(r, b.right)];
    }
    // The count's digits, wherever in the line's elements they stand.
    const chars = [];
    const walker = document.createTreeWalker(c, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) for (let i = 0; i < n.data.length; i++) chars.push([n, i]);
    const all = chars.map(([n, i]) => n.data[i]).join('');
    const digits = /\d+(?= онлайн$)/.exec(all);
    const [from, to] = [chars[digits.index], chars[digits.index + digits[0].length - 1]];
    const range = document.createRange();
    range.setStart(from[0], from[1]);
    range.setEnd(to[0], to[1] + 1);
    const box = range.getBoundingClientRect();
    const city = chars[0][0].parentElement;
    return {
      text: c.textContent,
      whole: box.left >= l - 0.5 && box.right <= r + 0.5 && box.width > 0,
      // Cut, or left out whole where not even one letter and an ellipsis fit.
      cut: city.getClientRects().length === 0 || city.scrollWidth > city.clientWidth,
      ellipsis: getComputedStyle(city).textOverflow,
    };
  }));
  assert.deepEqual(lines.map((x) => x.text), servers.map((x) => x.city + ' · ' + x.online_users + ' онлайн'));
  for (const x of lines) {
    assert.ok(x.whole, x.text);
    assert.equal(x.ellipsis, 'ellipsis');
  }
  // The long cities give way; the short one with no ping beside it fits whole.
  assert.deepEqual(lines.map((x) => x.cut), [true, true, true, true, true, false]);
  await close();
});

test('service texts are isolated from the page\'s words around them', async () => {
  const R = '\u202e';
  const { page, host, close } = await openPage(browser, server);
  const device = { code: 'A1' + R, name: 'Ноутбук' + R, server_id: 1, server_name: 'Амстердам' + R };
  const me = { account_id: '42' + R, username: 'ivan' + R, first_name: 'Иван' + R, until_text: '5 апреля' + R, balance_rub: 150, devices_active: 1 };
  const srv = { id: 2, name: 'Нидерланды' + R, city: 'Город' + R, country_code: 'NL', status: 'ok', online_users: 10, max_users: 100 };
  // Drawn by the poll 2 s from now, which makes the connection 65 s old.
  host.snapshot = snap({ device, me, servers: [{ ...srv, id: 1 }, srv], vpn: { err: null, hs: 0, rx: 0, since: T0S - 63, st: 'on', tx: 0 } });
  await advance(page, 2000);
  for (const [sel, words] of [['.srv .c', ' · 10 онлайн'], ['#status-sub', ' · 01:05'], ['#a-id', ' · @'], ['#a-until', ' · 89 ₽ в месяц']]) {
    assert.equal(await laidOutLtr(page, sel, words), true, sel);
  }
  const inMain = await isolated(page, '#main');
  for (const v of [device.code, device.name, device.server_name, me.account_id, me.username, me.first_name, me.until_text, srv.name, srv.city]) {
    assert.ok(inMain.some(([t, u]) => t === v && u === 'isolate'), JSON.stringify(v));
  }
  // The line under a server name stays one flex item beside the dot: its gap is the row's 6 px.
  const gap = await page.$eval('.srv .c', (c) => [c.children.length, c.children[1].getBoundingClientRect().left - c.children[0].getBoundingClientRect().right]);
  assert.deepEqual(gap, [2, 6]);

  // The connect's error, the answer of a server switch, and a charge's device count.
  host.snapshot = snap({ vpn: { err: 'Сбой' + R, hs: 0, rx: 0, since: 0, st: 'off', tx: 0 } });
  await advance(page, 2000);
  assert.deepEqual(await isolated(page, '#status-sub'), [['Сбой' + R, 'isolate']]);
  host.on('set_server', () => ({ server_name: 'Германия' + R }));
  await page.click('.srv[data-id="2"]');
  await advance(page, 0);
  assert.deepEqual(await isolated(page, '#toast'), [['Германия' + R, 'isolate']]);
  host.on('pays', () => ({ charges: [{ amount_rub: 89, devices: '2' + R, ts: '2025-02-20T00:00:00Z' }] }));
  await page.click('#btn-history');
  await advance(page, 0);
  assert.equal(await laidOutLtr(page, '#h-list', ' · 20 февр., 03:00'), true);
  assert.deepEqual(await isolated(page, '#h-list'), [['2' + R, 'isolate']]);
  await close();
});

test('layout at the smallest window: columns, one-line names and a column that scrolls by itself', async () => {
  const long = 'Очень длинное название сервера, которое не помещается в колонку';
  const servers = Array.from({ length: 40 }, (_, i) => ({
    id: i + 1, name: i % 2 ? long : 'S' + i, city: 'Город', country_code: 'NL', status: 'ok', online_users: 1, max_users: 9, ping_ms: 20,
  }));
  const { page, host, close } = await openPage(browser, server, { viewport: { width: 900, height: 660 }, clock: false });
  // The clock runs for real here: the page's own polls are left unanswered so that none of them
  // rebuilds the list while it is measured.
  host.on('state', () => new Promise(() => {}));
  await render(page, snap({ servers, me: { first_name: long, balance_rub: 5 } }));
  const m = await page.evaluate(() => {
    const w = (sel) => document.querySelector(sel).getBoundingClientRect().width;
    const left = document.querySelector('.left');
    const one = (e) => ({ over: e.scrollWidth > e.clientWidth, cut: getComputedStyle(e).textOverflow, h: e.getBoundingClientRect().height });
    return {
      cols: [w('.left'), w('.center'), w('.right')],
      name: one(document.querySelectorAll('.srv .n')[1]),
      short: one(document.querySelectorAll('.srv .n')[0]),
      account: one(document.getElementById('a-name')),
      scrolls: left.scrollHeight > left.clientHeight,
      bar: left.offsetWidth - left.clientWidth,
      page: [document.scrollingElement.scrollHeight, document.scrollingElement.scrollWidth],
    };
  });
  assert.deepEqual(m.cols, [250, 350, 300]);
  assert.deepEqual([m.name.over, m.name.cut, m.name.h], [true, 'ellipsis', m.short.h]);
  assert.deepEqual([m.account.over, m.account.cut], [true, 'ellipsis']);
  assert.ok(m.scrolls);
  assert.equal(m.bar, 1, 'only the 1 px border, no scroll bar');
  assert.deepEqual(m.page, [660, 900]);
  // Scrolled to its end, the column shows its last buttons laid out like the first. The first is
  // measured while in view: out of view its height is a placeholder.
  const first = await page.$eval('.srv', (b) => b.getBoundingClientRect().height);
  await page.evaluate(() => { const left = document.querySelector('.left'); left.scrollTop = left.scrollHeight; });
  await page.waitForFunction(() => [...document.querySelectorAll('.srv')].at(-1).querySelector('.n').checkVisibility({ contentVisibilityAuto: true }));
  const last = await page.evaluate(() => {
    const bs = document.querySelectorAll('.srv');
    const b = bs[bs.length - 1].getBoundingClientRect();
    const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
    return { h: b.height, inside: bs[bs.length - 1].contains(hit), bottom: b.bottom };
  });
  assert.ok(Math.abs(last.h - first) < 0.5, `${last.h} ${first}`);
  assert.ok(last.inside && last.bottom <= 660);
  await close();
});

test('account card', async () => {
  const { page, close } = await openPage(browser, server);
  const acc = async () => Promise.all(['a-name', 'a-id', 'a-bal', 'a-until'].map((i) => text(page, '#' + i)));
  await render(page, snap({ me: { first_name: '', username: 'ivan', email: 'i@x', account_id: 7, balance_rub: 12.5, devices_active: 2, price_per_device_month: 100, until_text: '5 апреля' } }));
  assert.deepEqual(await acc(), ['ivan', '7 · @ivan', '12.50 ₽', 'Хватит до 5 апреля · 200 ₽ в месяц, устройств: 2']);
  assert.ok(!(await page.$eval('#a-bal', (e) => e.classList.contains('zero'))));
  await render(page, snap({ me: { email: 'i@x', account_id: 0, balance_rub: 0 } }));
  assert.deepEqual(await acc(), ['i@x', '', '0 ₽', 'нет активных устройств']);
  assert.ok(await page.$eval('#a-bal', (e) => e.classList.contains('zero')));
  assert.equal(await page.$eval('#a-bal', (e) => getComputedStyle(e).color), 'rgb(255, 69, 58)');
  await render(page, snap({ me: { balance_rub: -5, devices_active: 3 } }));
  assert.deepEqual(await acc(), ['Аккаунт', '', '-5 ₽', '267 ₽ в месяц, устройств: 3']);
  assert.ok(await page.$eval('#a-bal', (e) => e.classList.contains('zero')));
  await render(page, snap({ me: null }));
  assert.deepEqual(await acc(), ['Аккаунт', '', '—', 'нет активных устройств']);
  assert.ok(!(await page.$eval('#a-bal', (e) => e.classList.contains('zero'))));
  assert.equal(await page.$eval('#a-ava', (e) => e.style.backgroundImage), '');

  // The avatar's address stays one quoted address whatever it holds.
  for (const url of ['https://x.example/a.png', 'https://x.example/a").png', "https://x.example/a');background:red;('", 'https://x.example/a\\"\n).png']) {
    await render(page, snap({ me: { photo_url: url } }));
    const bg = await page.$eval('#a-ava', (e) => [e.style.backgroundImage, e.style.backgroundColor, e.getAttribute('style')]);
    assert.ok(bg[0].startsWith('url("'), bg[0]);
    assert.equal(bg[1], '');
    const parsed = await page.evaluate((s) => { const d = document.createElement('div'); d.style.backgroundImage = s; return d.style.backgroundImage; }, bg[0]);
    assert.equal(parsed, bg[0]);
    const back = await page.evaluate((s) => JSON.parse('"' + s.slice(5, -2).replace(/\\([0-9a-f]+) ?/g, (m, h) => '\\u' + h.padStart(4, '0')) + '"'), bg[0]);
    assert.equal(back, url);
  }
  await close();
});

test('markup and quotes in service values are shown as text', async () => {
  const { page, close } = await openPage(browser, server);
  const evil = ['<img src=x onerror="window.__pwned=1">', '"><script>window.__pwned=2</script>', "'&amp;<b>", '</pre><svg onload=window.__pwned=3>'];
  for (const v of evil) {
    await render(page, snap({
      device: { code: v, name: v, server_id: v, server_name: v },
      me: { first_name: v, username: v, account_id: v, until_text: v, balance_rub: 1, devices_active: 1, photo_url: v },
      servers: [{ id: v, name: v, city: v, country_code: v, status: v, online_users: v, max_users: 1, ping_ms: 1 }],
      vpn: { err: v, hs: 0, rx: 0, since: 0, st: 'off', tx: 0 },
      ver: v,
    }));
    await advance(page, 0);
    assert.equal(await text(page, '#a-name'), v);
    assert.equal(await text(page, '#a-id'), v + ' · @' + v);
    assert.equal(await text(page, '#a-until'), 'Хватит до ' + v + ' · 89 ₽ в месяц, устройств: 1');
    assert.equal(await text(page, '#c-dev'), v);
    assert.equal(await text(page, '#c-srv'), v);
    assert.equal(await text(page, '#btn-rename'), v);
    assert.equal(await text(page, '#s-ver'), v);
    assert.equal(await text(page, '#status-sub'), v);
    assert.equal(await text(page, '.srv .n'), v);
    assert.equal(await text(page, '.srv .c'), v + ' · ' + v + ' онлайн');
    assert.equal(await page.getAttribute('.srv', 'data-id'), v);
    assert.equal(await page.$$eval('#main img:not(.brand), #main script, #main svg:not(#power svg), #main b b', (e) => e.length), 1);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  }
  await close();
});

test('sign-in screen panels and the footnote', async () => {
  const { page, close } = await openPage(browser, server, { snapshot: snap({ auth: false, me: null, device: null }) });
  assert.ok(!(await isHidden(page, 'login')));
  assert.ok(await isHidden(page, 'main'));
  assert.ok(!(await isHidden(page, 'login-idle')));
  assert.ok(await isHidden(page, 'login-wait'));
  assert.equal(await page.$eval('#login-idle > p:last-child', (p) => p.textContent),
    'Аккаунт общий с ботом, приложением и сайтом cabinet.velmorant.example');
  await render(page, snap({ auth: false, login: { left: 300, url: 'https://t.me/bot?start=1' } }));
  assert.ok(await isHidden(page, 'login-idle'));
  assert.ok(!(await isHidden(page, 'login-wait')));
  // Leaving the main screen keeps an open dialog open.
  await render(page, snap());
  await page.evaluate(() => document.getElementById('history').classList.remove('hidden'));
  await render(page, snap({ auth: false }));
  assert.ok(!(await isHidden(page, 'history')));
  assert.ok(await isHidden(page, 'main'));
  await close();
});

test('pay opens the "nomoney" dialog unless a dialog for it is open', async () => {
  const { page, close } = await openPage(browser, server);
  await render(page, snap({ pay: true }));
  assert.ok(!(await isHidden(page, 'nomoney')));
  await page.click('#nm-close');
  assert.ok(await isHidden(page, 'nomoney'));
  await page.click('#btn-topup');
  await render(page, snap({ pay: true }));
  assert.ok(await isHidden(page, 'nomoney'));
  await page.click('#t-close');
  // Not while signed out.
  await render(page, snap({ pay: true, auth: false }));
  assert.ok(await isHidden(page, 'nomoney'));
  await close();
});

// The demo service's servers, and long cities beside counts and pings of several widths.
const DEMO_SERVERS = [
  ['Польша', 'PL', 'Варшава', 'ok', 23, 36], ['Нидерланды', 'NL', 'Амстердам', 'ok', 41, 70],
  ['Германия', 'DE', 'Франкфурт', 'ok', 38, 124], ['Финляндия', 'FI', 'Хельсинки', 'ok', 29, 24],
  ['Казахстан', 'KZ', 'Алматы', 'warn', 87, 182], ['США', 'US', 'Нью-Йорк', 'ok', 118, 88],
  ['Япония', 'JP', 'Токио', 'down', null, 0],
].map(([name, country_code, city, status, ping_ms, online_users], i) => ({
  id: i + 1, name: name + '#1 · 1 GB/s', country_code, city, status, ping_ms, online_users, max_users: 200,
}));
const LONG_CITIES = [
  ['Санкт-Петербург', 7, 8], ['Владивосток', 1234, 123], ['Екатеринбург', 12, null], ['Шу', 99999, 999],
  ['Ш', 5, 40], ['Щёлково-Южное', 56, 40], ['Ёё', 9999, 88], ['Лос-Анджелес', 3, null],
].map(([city, online_users, ping_ms], i) => ({ id: 20 + i, name: 'Сервер ' + i, city, country_code: 'NL', status: 'ok', online_users, max_users: 100000, ping_ms }));

// The widths of an ellipsis in every style of each city of the list, out of the line's flow:
// all put in before any is read, so that they cost one layout.
const ellipsisWidths = (page) => page.$$eval('#servers .city', (cities) => {
  const ellipses = cities.map((city) => {
    const e = city.cloneNode();
    e.textContent = '…';
    e.style.position = 'fixed';
    city.after(e);
    return e;
  });
  const widths = ellipses.map((e) => e.getBoundingClientRect().width);
  for (const e of ellipses) e.remove();
  return widths;
});

// Per server line: whether its city and " · " are left out, whether the city's first letter
// stands wholly inside the part of the line that shows, whether the city is cut and then has
// room for that letter and a whole ellipsis, and where the count starts after the dot.
const cityLines = async (page) => page.$$eval('.srv .c', (cs, widths) => cs.map((c, i) => {
  const [dot, where] = c.children;
  const city = where.querySelector('.city');
  const sep = where.querySelector('.sep');
  const count = where.querySelector('.count');
  const shown = (e) => !!e && e.getClientRects().length > 0;
  const row = { text: c.textContent, city: shown(city), sep: shown(sep) };
  if (count) row.countGap = count.getBoundingClientRect().left - dot.getBoundingClientRect().right;
  if (!row.city || !city.firstChild) return row;
  // The city's box within every box above it that clips.
  let [l, r] = [-Infinity, Infinity];
  for (let e = city; e; e = e.parentElement) {
    if (e !== city && getComputedStyle(e).overflowX === 'visible') continue;
    const b = e.getBoundingClientRect();
    [l, r] = [Math.max(l, b.left), Math.min(r, b.right)];
  }
  const text = city.firstChild;
  const range = (from, to) => { const x = document.createRange(); x.setStart(text, from); x.setEnd(text, to); return x.getBoundingClientRect(); };
  // Its first letter: the first grapheme after the spaces that the line does not show.
  const lead = /^[ \t\n\r]*/.exec(text.data)[0].length;
  const [{ segment }] = new Intl.Segmenter(undefined, { granularity: 'grapheme' }).segment(text.data.slice(lead));
  const first = range(lead, lead + segment.length);
  const all = range(0, text.data.length);
  row.firstWhole = first.width > 0 && first.left >= l - 0.01 && first.right <= r + 0.01;
  row.cut = all.right > r + 0.01;
  row.roomForEllipsis = r - first.right >= widths[i] - 0.02;
  row.ellipsis = getComputedStyle(city).textOverflow;
  return row;
}), await ellipsisWidths(page));

function assertNoSlivers(lines, servers) {
  assert.equal(lines.length, servers.length);
  lines.forEach((x, i) => {
    const s = servers[i];
    const counted = s.online_users !== undefined && s.online_users !== null;
    assert.equal(x.text, (s.city ?? '') + (counted ? ' · ' + s.online_users + ' онлайн' : ''), 'the line keeps its text: ' + x.text);
    if (!x.city) {
      // Left out whole, with its " · ": the count follows the dot at the row's gap.
      assert.equal(x.sep, false, x.text);
      if (counted) assert.ok(Math.abs(x.countGap - 6) < 0.5, x.text + ': ' + x.countGap);
      return;
    }
    assert.equal(x.sep, counted, x.text);
    if (!s.city) return;
    assert.ok(x.firstWhole, 'the first letter shows whole: ' + x.text);
    if (x.cut) {
      assert.ok(x.roomForEllipsis, 'a whole ellipsis after the first letter: ' + x.text);
      assert.equal(x.ellipsis, 'ellipsis');
    }
  });
}

test('at the starting size a city shows at least one whole letter and its ellipsis, or is left out with its dot', async () => {
  const { page, host, close } = await openPage(browser, server);
  for (const servers of [DEMO_SERVERS, LONG_CITIES]) {
    await render(page, snap({ servers }));
    const lines = await cityLines(page);
    assertNoSlivers(lines, servers);
    // Both ways occur here: cities left out, and cities that show, whole or cut.
    assert.ok(lines.some((x) => !x.city) && lines.some((x) => x.city), JSON.stringify(lines));
  }
  // Short cities with short counts all show.
  const short = DEMO_SERVERS.map((s) => ({ ...s, city: 'Рим', online_users: 1, ping_ms: null }));
  await render(page, snap({ servers: short }));
  assert.ok((await cityLines(page)).every((x) => x.city && !x.cut));

  // A poll with the same list draws the same lines without measuring again; a changed count is
  // measured anew.
  host.snapshot = snap({ servers: DEMO_SERVERS });
  await advance(page, 2000);
  const before = await cityLines(page);
  // Counts every way of measuring: a box of the layout, or a text on a canvas.
  await page.evaluate(() => {
    window.__measured = 0;
    for (const [proto, name] of [[Range.prototype, 'getBoundingClientRect'], [Element.prototype, 'getBoundingClientRect'],
      [CanvasRenderingContext2D.prototype, 'measureText']]) {
      const orig = proto[name];
      proto[name] = function (...a) { window.__measured++; return orig.apply(this, a); };
    }
  });
  await advance(page, 2000);
  assert.equal(await page.evaluate(() => window.__measured), 0);
  assert.deepEqual((await cityLines(page)).map((x) => x.city), before.map((x) => x.city));
  await page.evaluate(() => { window.__measured = 0; });
  host.snapshot = snap({ servers: DEMO_SERVERS.map((s) => ({ ...s, online_users: 1 })) });
  await advance(page, 2000);
  assert.ok((await page.evaluate(() => window.__measured)) > 0);
  assertNoSlivers(await cityLines(page), host.snapshot.servers);

  // A wider column after a resize gives the cities left out their room back.
  host.snapshot = snap({ servers: DEMO_SERVERS });
  await advance(page, 2000);
  assert.ok((await cityLines(page)).some((x) => !x.city));
  await page.evaluate(() => {
    document.getElementById('main').style.gridTemplateColumns = '420px 1fr 300px';
    window.dispatchEvent(new Event('resize'));
  });
  const wide = await cityLines(page);
  assertNoSlivers(wide, DEMO_SERVERS);
  assert.ok(wide.every((x) => x.city), JSON.stringify(wide));
  await close();
});

// Cities of every shape beside counts and pings of several widths, combined so that the 400 rows
// hold cities that show whole, cut after their first letter, and left out.
const CITY_SHAPES = ['Рим', 'Ш', 'Ёё', 'Токио', 'Амстердам', 'Франкфурт', 'Санкт-Петербург', 'Щёлково-Южное',
  'Лос-Анджелес', 'Екатеринбург-Сортировочный', '  Нью   Йорк  ', ' Ш', '\tЖуковский\n', 'Е\u0308лкино', '東京',
  'תל אביב', 'Wąchock', 'AVATAR', 'Ю', '', null, 'Владивосток',
  // Every first letter from А to Я, each of its own width.
  ...Array.from({ length: 32 }, (_, k) => String.fromCharCode(0x410 + k) + 'орово')];
const COUNT_SHAPES = [undefined, undefined, 0, 7, 42, 999, 1234, '1 000 000'];
const PING_SHAPES = [null, null, 8, 40.4, 123, 12345];
const manyServers = (n, pingShift) => Array.from({ length: n }, (_, i) => ({
  id: i + 1, name: 'Сервер ' + i, country_code: 'NL', status: 'ok', max_users: 100000,
  city: CITY_SHAPES[i % CITY_SHAPES.length], online_users: COUNT_SHAPES[(i * 5) % COUNT_SHAPES.length],
  ping_ms: PING_SHAPES[(i * 7 + pingShift) % PING_SHAPES.length],
}));

// The browser's verdict on every city, with every city shown for it: what the city needs (its
// whole text, or its first letter and an ellipsis) against the room of its box in the layout.
async function cityRooms(page) {
  const unhide = await page.addStyleTag({ content: '#servers .where > * { display: revert !important; }' });
  const rooms = await page.$$eval('#servers .city', (cities, widths) => {
    const letters = new Intl.Segmenter(undefined, { granularity: 'grapheme' });
    return cities.map((city, i) => {
      const text = city.firstChild;
      const lead = text ? /^[ \t\n\r]*/.exec(text.data)[0].length : 0;
      if (!text || lead === text.data.length) return { need: 0, room: 0 };
      const range = (from, to) => { const r = document.createRange(); r.setStart(text, from); r.setEnd(text, to); return r.getBoundingClientRect().width; };
      const [{ segment }] = letters.segment(text.data.slice(lead));
      return { need: Math.min(range(0, text.data.length), range(lead, lead + segment.length) + widths[i]), room: city.getBoundingClientRect().width };
    });
  }, await ellipsisWidths(page));
  await unhide.evaluate((e) => e.remove());
  return rooms;
}

// The lines as drawn keep the cities' rules, each case occurs, and a city is left out exactly
// where the browser finds no room for it (but for a hair's breadth either way).
async function assertCitiesFit(page, servers) {
  const drawn = await cityLines(page);
  assertNoSlivers(drawn, servers);
  const cases = { whole: 0, cut: 0, out: 0 };
  for (const x of drawn) cases[!x.city ? 'out' : x.cut ? 'cut' : 'whole']++;
  assert.ok(cases.whole >= 40 && cases.cut >= 40 && cases.out >= 40, JSON.stringify(cases));
  const wrong = (await cityRooms(page)).map((v, i) => ({ ...v, text: drawn[i].text, shown: drawn[i].city }))
    .filter((v) => v.shown !== v.need <= v.room + 0.01 && Math.abs(v.need - v.room) > 0.05);
  assert.deepEqual(wrong, []);
}

test('400 servers drawn after a ping change: each city whole, cut after a whole letter and ellipsis, or left out, as the layout has room', async () => {
  const { page, host, close } = await openPage(browser, server);
  host.snapshot = snap({ servers: manyServers(400, 0) });
  await advance(page, 2000);
  host.snapshot = snap({ servers: manyServers(400, 1) });
  await advance(page, 2000);
  // Every button laid out, so that reading the lines costs one layout (the page itself never
  // does this); a button's layout is the same skipped or not.
  await page.addStyleTag({ content: '#servers > .srv { content-visibility: visible !important; }' });
  await assertCitiesFit(page, host.snapshot.servers);
  // The texts are measured in the styles that the lines have, whatever they are.
  await page.addStyleTag({ content: '.srv .c { letter-spacing: 0.9px; word-spacing: 3px; } .srv .city { font-weight: 700; font-style: italic; }' });
  await page.evaluate(() => window.dispatchEvent(new Event('resize')));
  await assertCitiesFit(page, host.snapshot.servers);
  await close();
});

test('200,000 servers draw in one list', async () => {
  const { page, close } = await openPage(browser, server);
  const drawn = await page.evaluate(([s, n]) => {
    s.servers = Array.from({ length: n }, (_, i) => ({ id: i + 1, name: 'Сервер ' + i, city: 'Город', country_code: 'NL', status: 'ok', online_users: i, max_users: n, ping_ms: i % 300 }));
    render(s);
    const list = document.getElementById('servers');
    return { rows: list.children.length, last: list.lastChild.getAttribute('data-id'), line: list.lastChild.querySelector('.c').textContent };
  }, [snap(), 200000]);
  assert.deepEqual(drawn, { rows: 200000, last: '200000', line: 'Город · 199999 онлайн' });
  await close();
});

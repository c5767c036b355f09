'use strict';
// The page's controller: draws the program's state snapshot and turns clicks into commands.
// Every value that comes from the service is put into the document as text or as an attribute
// value, never as markup.

const CABINET = '@VELMORANT_CABINET@';
const STATE_POLL_INTERVAL = 2000;
const TOAST_DURATION = 3500;
const DEFAULT_DEVICE_PRICE = 89;
const TOPUP_POLL_INTERVAL = 5000;
const TOPUP_POLL_LIMIT = 15 * 60 * 1000;
const DEVICE_NAME_MAX = 40;
const UPDATE_FIRST_CHECK_DELAY = 4000;
const UPDATE_CHECK_INTERVAL = 6 * 60 * 60 * 1000;

// The shell defines its bridge before any page script runs; without it no command can work.
const HOST = window.__VELMORANT__ || {};
const invoke = typeof HOST.invoke === 'function'
  ? (cmd, args) => HOST.invoke(cmd, args)
  : () => Promise.reject(new Error('no host bridge'));

let S = null;
let toastTimer = null;
let busy = false;
let pick = 1;
// True from a click on the pay button until its bill has been answered.
let paying = false;
// The update that the last successful check found; null when it found none.
let upd = null;

const $ = (id) => document.getElementById(id);
const noop = () => {};
const obj = (v) => (v !== null && typeof v === 'object' && !Array.isArray(v) ? v : null);
const present = (v) => v !== undefined && v !== null;
const filled = (v) => present(v) && v !== '';
const show = (id, on) => $(id).classList.toggle('hidden', !on);

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

// Replaces the children of `parent` with make(item) for each item, through one fragment: a list
// of any length fits, where as the arguments of one call it would not.
function fill(parent, items, make) {
  const f = document.createDocumentFragment();
  for (const x of items) f.append(make(x));
  parent.replaceChildren(f);
}

// A text from the service in an element of its own that isolates its direction, so that a
// right-to-left mark inside it cannot reorder the page's words around it.
const svc = (v) => el('bdi', '', present(v) ? String(v) : '');

// ---- Messages and commands -------------------------------------------------------------------

// `text` is a text, a node, or a list of both.
function toast(text, bad) {
  const t = $('toast');
  t.replaceChildren(...[].concat(text));
  t.className = bad ? 'toast bad' : 'toast';
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    t.classList.add('hidden');
    toastTimer = null;
  }, TOAST_DURATION);
}

// Calls a command; a failure shows in red and is passed on, so the caller's next step is skipped.
async function call(cmd, args) {
  try {
    return await invoke(cmd, args || {});
  } catch (e) {
    toast(typeof e === 'string' ? e : 'Что-то пошло не так', true);
    throw e;
  }
}

// Fetches the snapshot and draws it; the periodic poll never shows a failure.
async function tick() {
  try {
    render(await invoke('state', {}));
  } catch (e) {
    // the next poll tries again
  }
}

// ---- Formatters ------------------------------------------------------------------------------

// v with d decimals, a value exactly halfway (as written in decimal) rounded upwards.
function fixed(v, d) {
  const r = Number(Math.round(Number(v + 'e' + d)) + 'e-' + d);
  return Number.isFinite(r) ? r.toFixed(d) : Number(v).toFixed(d);
}

function bytes(n) {
  if (n < 1024) return n + ' Б';
  if (n < 1048576) return fixed(n / 1024, 1) + ' КБ';
  if (n < 1073741824) return fixed(n / 1048576, 1) + ' МБ';
  return fixed(n / 1073741824, 2) + ' ГБ';
}

const pad2 = (v) => (v < 10 ? '0' : '') + v;

function hhmm(s) {
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return (h ? h + ':' : '') + pad2(m) + ':' + pad2(s % 60);
}

const nowSec = () => Math.floor(Date.now() / 1000);

function ago(t) {
  if (!t) return 'ещё не было';
  const d = Math.max(0, nowSec() - t);
  if (d < 5) return 'только что';
  if (d < 60) return d + ' с назад';
  return Math.floor(d / 60) + ' мин назад';
}

function rub(v) {
  if (!present(v)) return '—';
  return (Number.isInteger(v) ? String(v) : fixed(v, 2)) + ' ₽';
}

// A sum in roubles rounded to kopecks, halves upwards: a product such as 89.9 × 3 loses its
// binary-fraction noise, and a sum that is whole in decimal stays whole.
const kopecks = (v) => Number(fixed(v, 2));

// online of max in per cent, halves upwards, at most 100; 0 without a max. Whole numbers are
// divided exactly (round(100·o/m) = floor((200·o + m) / 2m)), so no binary fraction can carry a
// result across a half.
function loadPct(online, max) {
  if (!max || !present(online)) return 0;
  if (!Number.isInteger(online) || !Number.isInteger(max)) return Math.min(100, Math.round((online / max) * 100));
  const num = 200n * BigInt(online) + BigInt(max);
  const den = 2n * BigInt(max);
  let q = num / den;
  // BigInt division truncates towards zero; a negative quotient with a remainder is one lower.
  if (num % den !== 0n && (num < 0n) !== (den < 0n)) q -= 1n;
  return Math.min(100, Number(q));
}

// A CSS url() with the address quoted, so that no address can end it early.
function cssUrl(u) {
  const esc = String(u).replace(/[\\"\n\r\f]/g, (c) =>
    c === '\\' ? '\\\\' : c === '"' ? '\\"' : '\\' + c.charCodeAt(0).toString(16) + ' ');
  return 'url("' + esc + '")';
}

// ---- Drawing ---------------------------------------------------------------------------------

// One server button's parts, cloned for each server: cheaper than building every element anew.
const SRV_PROTO = (() => {
  const b = el('button', 'srv');
  b.type = 'button';
  const img = el('img');
  img.alt = '';
  const t = el('div', 't');
  // The line's text is one flex item, as a text run alone would be, whatever it holds. In it
  // the city gives way first, so that the online count shows whole.
  const line = el('div', 'c');
  line.append(el('span', 'dot'), el('span', 'where'));
  t.append(el('div', 'n'), line);
  const load = el('div', 'load');
  load.append(el('i'));
  b.append(img, t, el('span', 'ping'), load);
  return b;
})();

function serverButton(srv, cur) {
  const b = SRV_PROTO.cloneNode(true);
  const [img, t, ping, load] = b.children;
  if (present(cur) && srv.id === cur) b.classList.add('on');
  b.setAttribute('data-id', String(srv.id));
  b.disabled = srv.status === 'down';

  img.setAttribute('src', 'flags/' + (present(srv.country_code) ? String(srv.country_code).toUpperCase() : '') + '.png');

  const [name, line] = t.children;
  name.replaceChildren(svc(srv.name));
  if (srv.status !== 'ok') line.firstChild.className = srv.status === 'down' ? 'dot down' : 'dot warn';
  const city = svc(srv.city);
  city.className = 'city';
  line.lastChild.append(city);
  if (present(srv.online_users)) {
    const count = el('span', 'count');
    count.append(svc(srv.online_users), ' онлайн');
    line.lastChild.append(el('span', 'sep', ' · '), count);
  }

  if (present(srv.ping_ms)) ping.textContent = '~' + Math.round(srv.ping_ms) + ' мс';

  load.firstChild.style.width = loadPct(srv.online_users, srv.max_users) + '%';
  return b;
}

// The cities of the server list that are left out, as the line texts and pings they were
// measured with and the indices of the buttons; measured anew when these texts or the window's
// size change, not on every poll.
let cityFit = { key: null, out: new Set() };

// A city whose box is narrower than its first letter and an ellipsis would show only a sliver
// of a letter (the ellipsis itself cut, or none at all): such a city is left out whole, with the
// " · " after it. A measuring reads the boxes of the first button alone and measures the texts
// on a canvas, so it costs one layout however long the list is: reading every button's boxes
// would lay out, one at a time, each button that content-visibility skips.
function fitCities() {
  const rows = Array.from($('servers').children, rowParts);
  let key = '';
  for (const r of rows) key += r.line.textContent + '\u0000' + r.ping.textContent + '\u0001';
  if (key !== cityFit.key) {
    // Hidden, the list has no boxes to measure: measured when it shows.
    if ($('main').classList.contains('hidden')) {
      cityFit = { key: null, out: new Set() };
      return;
    }
    cityFit = { key, out: citiesLeftOut(rows) };
  }
  rows.forEach((r, i) => {
    const out = cityFit.out.has(i);
    if (r.where.classList.contains('no-city') !== out) r.where.classList.toggle('no-city', out);
  });
}

// The parts of a server button that its city's room depends on; `sep` and `count` are null
// without an online count.
function rowParts(button) {
  const [, t, ping] = button.children;
  const line = t.children[1];
  const where = line.children[1];
  const [city, sep = null, count = null] = where.children;
  return { line, where, city, sep, count, ping };
}

// The indices of the rows whose city would show only a sliver. The rows differ only in their
// texts: a row's line is as wide as the first row's, less what its ping takes beyond the first
// one's (the ping column is as wide as its text), and of the line after the dot the city gets
// what the " · " and the count leave.
function citiesLeftOut(rows) {
  const out = new Set();
  const ctx = textContext();
  if (!ctx || !rows.length) return out;
  // The first button is never skipped (app.css), so reading its boxes costs no layout of its own.
  const first = rows[0];
  const room0 = first.line.getBoundingClientRect().right - first.where.getBoundingClientRect().left;
  const pingWidth = cached(runWidth(ctx, first.ping));
  const pings = rows.map((r) => pingWidth(r.ping.textContent));
  const cityWidth = runWidth(ctx, first.city);
  const ellipsis = cityWidth('…');
  // What a city needs to show: its whole width, or its first letter and an ellipsis.
  const need = cached((t) => {
    const c = collapsed(t);
    return Math.min(cityWidth(c), cityWidth(firstLetter(c)) + ellipsis);
  });
  const needs = rows.map((r) => need(r.city.textContent));
  const tails = tailWidths(ctx, rows);
  rows.forEach((r, i) => {
    if (needs[i] > Math.max(0, room0 + pings[0] - pings[i] - tails[i]) + 0.01) out.add(i);
  });
  return out;
}

// The width of each row's " · " and count together, 0 for a row without a count.
function tailWidths(ctx, rows) {
  const some = rows.find((r) => r.count);
  if (!some) return rows.map(() => 0);
  const sep = runWidth(ctx, some.sep)(some.sep.textContent);
  const width = cached(runWidth(ctx, some.count));
  return rows.map((r) => {
    if (!r.count) return 0;
    let w = sep;
    // The number is isolated, a run of its own apart from the words after it.
    for (const n of r.count.childNodes) w += width(n.textContent);
    return w;
  });
}

// A 2D context to measure text on, made at the first use; null where the web view has none.
let textCtx;
function textContext() {
  if (textCtx === undefined) textCtx = document.createElement('canvas').getContext('2d');
  return textCtx;
}

// Sets the canvas to the font and spacing of the element `e` and gives the width that the
// layout gives a text as one run in them: its advance on the canvas, rounded up to the 1/64 px
// that the layout counts in, as the layout rounds a run. Good until the canvas is set anew.
function runWidth(ctx, e) {
  const cs = getComputedStyle(e);
  ctx.font = cs.fontStyle + ' ' + cs.fontWeight + ' ' + cs.fontSize + ' ' + cs.fontFamily;
  ctx.fontKerning = cs.fontKerning;
  ctx.fontVariantCaps = cs.fontVariantCaps;
  ctx.letterSpacing = cs.letterSpacing === 'normal' ? '0px' : cs.letterSpacing;
  // The canvas's own word spacing is at times left out of its measuring (Chromium at 12 px), so
  // the layout's is added here, once for each space.
  ctx.wordSpacing = '0px';
  const word = parseFloat(cs.wordSpacing) || 0;
  return (t) => Math.ceil((ctx.measureText(t).width + (word && word * (t.match(/[ \u00a0]/g) || []).length)) * 64) / 64;
}

// `f` that computes its value once for each text.
function cached(f) {
  const seen = new Map();
  return (t) => {
    let v = seen.get(t);
    if (v === undefined) {
      v = f(t);
      seen.set(t, v);
    }
    return v;
  };
}

// A text as a line that does not wrap shows it: each run of spaces, tabs and line breaks as
// one space, none at its ends.
const collapsed = (t) => t.replace(/[ \t\n\r]+/g, ' ').replace(/^ | $/g, '');

const GRAPHEMES = typeof Intl === 'object' && typeof Intl.Segmenter === 'function'
  ? new Intl.Segmenter(undefined, { granularity: 'grapheme' })
  : null;

// The first user-perceived letter of `t` (a base letter with its marks, a surrogate pair).
function firstLetter(t) {
  if (!t) return '';
  if (GRAPHEMES) for (const { segment } of GRAPHEMES.segment(t)) return segment;
  return String.fromCodePoint(t.codePointAt(0));
}

function render(s) {
  S = s;
  const auth = !!s.auth;
  show('login', !auth);
  show('main', auth);
  if (!auth) {
    show('login-idle', !s.login);
    show('login-wait', !!s.login);
    return;
  }

  const vpn = obj(s.vpn) || {};
  const on = vpn.st === 'on';
  const connecting = vpn.st === 'connecting';
  $('power').className = 'power ' + (on ? 'on' : connecting ? 'busy' : 'off');
  $('main').classList.toggle('on', on);
  $('status').textContent = on ? 'Подключено' : connecting ? 'Подключаем…' : 'Не подключено';

  const dev = obj(s.device);
  const srvName = dev && filled(dev.server_name) ? String(dev.server_name) : '';
  // One reading of the clock for both places that show the connection's time.
  const upFor = hhmm(Math.max(0, nowSec() - (vpn.since || 0)));
  let sub;
  if (on) sub = [svc(srvName), ' · ' + upFor];
  else if (connecting) sub = ['Секунду'];
  else sub = [filled(vpn.err) ? svc(vpn.err) : 'Нажмите, чтобы подключить'];
  $('status-sub').replaceChildren(...sub);

  for (const b of document.querySelectorAll('.mode-btn')) b.classList.toggle('on', b.dataset.mode === s.mode);
  $('mode-hint').textContent = s.mode === 'full'
    ? 'Весь трафик: всё идёт через VPN, включая российские сайты'
    : 'Сплит: российские сайты и банки идут напрямую, остальное через VPN';

  const list = Array.isArray(s.servers) ? s.servers : [];
  const cur = dev ? dev.server_id : undefined;
  show('servers-offline', s.offline === true);
  fill($('servers'), list, (srv) => serverButton(obj(srv) || {}, cur));
  fitCities();

  const cst = $('c-st');
  cst.textContent = on ? 'подключено' : connecting ? 'подключаем' : 'выключено';
  cst.classList.toggle('ok', on);
  $('c-srv').replaceChildren(srvName ? svc(srvName) : '—');
  $('c-time').textContent = on ? upFor : '—';
  $('c-rx').textContent = on ? bytes(vpn.rx) : '—';
  $('c-tx').textContent = on ? bytes(vpn.tx) : '—';
  $('c-hs').textContent = on ? ago(vpn.hs) : '—';
  $('c-dev').replaceChildren(dev ? svc(dev.code) : '—');

  const me = obj(s.me) || {};
  const name = [me.first_name, me.username, me.email].find(filled);
  $('a-name').replaceChildren(present(name) ? svc(name) : 'Аккаунт');
  const ids = [];
  if (filled(me.account_id) && me.account_id !== 0) ids.push([svc(me.account_id)]);
  if (filled(me.username)) ids.push(['@', svc(me.username)]);
  $('a-id').replaceChildren(...ids.flatMap((parts, i) => (i ? [' · ', ...parts] : parts)));
  const ava = $('a-ava');
  ava.style.backgroundImage = '';
  if (filled(me.photo_url)) ava.style.backgroundImage = cssUrl(me.photo_url);
  const bal = $('a-bal');
  bal.textContent = rub(me.balance_rub);
  bal.classList.toggle('zero', typeof me.balance_rub === 'number' && me.balance_rub <= 0);
  const n = me.devices_active || 0;
  const price = me.price_per_device_month || DEFAULT_DEVICE_PRICE;
  $('a-until').replaceChildren(...(filled(me.until_text) ? ['Хватит до ', svc(me.until_text), ' · '] : []),
    n ? rub(kopecks(price * n)) + ' в месяц, устройств: ' + n : 'нет активных устройств');

  $('btn-rename').replaceChildren(dev ? svc(dev.name) : '—');
  $('s-ver').textContent = present(s.ver) ? String(s.ver) : '';

  if (s.pay === true && $('nomoney').classList.contains('hidden') && $('topup').classList.contains('hidden')) {
    show('nomoney', true);
  }
  if (s.root !== true) $('status-sub').textContent = 'Нужны права администратора (sudo)';
}

// ---- Top-up ----------------------------------------------------------------------------------

const MONTHS = [[1, '1 месяц'], [3, '3 месяца'], [6, '6 месяцев']];

function renderTopup() {
  const me = obj(S && S.me) || {};
  const price = me.price_per_device_month || DEFAULT_DEVICE_PRICE;
  const n = Math.max(1, me.devices_active || 1);
  $('t-sub').textContent = rub(price) + ' за устройство в месяц · устройств: ' + n;

  const opts = $('t-opts');
  opts.replaceChildren(...MONTHS.map(([m, label]) => {
    const b = el('button', m === pick ? 'opt on' : 'opt');
    b.type = 'button';
    b.setAttribute('data-m', String(m));
    b.append(el('span', '', label), el('b', '', rub(kopecks(price * n * m))));
    b.addEventListener('click', () => {
      pick = m;
      $('t-own').value = '';
      renderTopup();
    });
    return b;
  }));

  const own = Number($('t-own').value) || 0;
  // The own sum goes out as typed; only a product is rounded.
  const sum = pick ? kopecks(price * n * pick) : own;
  const go = $('t-go');
  go.textContent = sum >= price ? 'Оплатить ' + rub(sum) : 'Минимум ' + rub(price);
  go.disabled = paying || sum < price;
  go.dataset.sum = String(sum);
}

function openTopup() {
  show('nomoney', false);
  call('pay_done').catch(noop);
  pick = 1;
  $('t-own').value = '';
  renderTopup();
  show('topup', true);
}

// Follows one bill until it is paid, expires, or TOPUP_POLL_LIMIT has passed since it was opened.
function followBill(id) {
  const opened = Date.now();
  const next = () => setTimeout(async () => {
    if (Date.now() - opened > TOPUP_POLL_LIMIT) return;
    let st;
    try {
      st = await invoke('topup_st', { id });
    } catch (e) {
      next();
      return;
    }
    if (st && st.paid === true) {
      toast('Оплачено, спасибо!');
      try {
        render(await invoke('refresh', {}));
      } catch (e) {
        // the next periodic snapshot brings the new balance
      }
      return;
    }
    if (st && st.status === 'expired') return;
    next();
  }, TOPUP_POLL_INTERVAL);
  next();
}

// One bill per click: the button stays disabled until the bill is answered, and a failure
// enables it again for another try.
async function pay() {
  if (paying) return;
  const go = $('t-go');
  paying = true;
  go.disabled = true;
  let bill;
  try {
    bill = await call('topup', { rub: Number(go.dataset.sum) });
  } catch (e) {
    return;
  } finally {
    paying = false;
    renderTopup();
  }
  show('topup', false);
  toast('Счёт открыт в браузере, баланс обновится сам');
  followBill(bill ? bill.payment_id : undefined);
}

// ---- Payment history -------------------------------------------------------------------------

// One formatter for all the rows: making one for each date, as toLocaleString does, is what a
// long history would cost.
const WHEN = new Intl.DateTimeFormat('ru-RU', { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' });

// A time as the history shows it; one that is not a time reads as toLocaleString has it.
function when(v) {
  if (!filled(v)) return '';
  const d = new Date(v);
  return Number.isNaN(d.getTime()) ? String(d) : WHEN.format(d);
}

function historyRows(ans) {
  const a = obj(ans) || {};
  const rows = [];
  for (const t of Array.isArray(a.topups) ? a.topups : []) {
    const o = obj(t) || {};
    const time = o.paid_at || o.created;
    const st = o.status === 'paid' ? 'зачислено' : o.status === 'new' ? 'ждёт оплаты' : 'истёк';
    rows.push({ time, title: 'Пополнение', line: [st + ' · ' + when(time)], sum: '+' + rub(o.amount_rub), plus: o.status === 'paid' });
  }
  for (const c of Array.isArray(a.charges) ? a.charges : []) {
    const o = obj(c) || {};
    rows.push({ time: o.ts, title: 'Списание', line: ['устройств: ', svc(o.devices), ' · ' + when(o.ts)], sum: '−' + rub(o.amount_rub), plus: false });
  }
  rows.sort((x, y) => (x.time < y.time ? 1 : x.time > y.time ? -1 : 0));
  return rows;
}

async function openHistory() {
  const list = $('h-list');
  list.replaceChildren(el('p', 'mute', 'Загрузка…'));
  show('history', true);
  let ans;
  try {
    ans = await call('pays');
  } catch (e) {
    return;
  }
  const rows = historyRows(ans);
  if (!rows.length) {
    list.replaceChildren(el('p', 'mute', 'Операций пока не было'));
    return;
  }
  fill(list, rows, (r) => {
    const row = el('div', 'h-row');
    const left = el('div');
    const line = el('span', 'mute small');
    line.append(...r.line);
    left.append(el('b', '', r.title), el('br'), line);
    row.append(left, el('b', r.plus ? 'plus' : '', r.sum));
    return row;
  });
}

// ---- Device name -----------------------------------------------------------------------------

// The first DEVICE_NAME_MAX UTF-16 units, without a half of a character at the cut.
function cutName(t) {
  let r = t.slice(0, DEVICE_NAME_MAX);
  const last = r.charCodeAt(r.length - 1);
  if (r.length < t.length && last >= 0xd800 && last <= 0xdbff) r = r.slice(0, -1);
  return r;
}

function rename() {
  const dev = obj(S && S.device);
  const v = window.prompt('Название устройства', dev && present(dev.name) ? String(dev.name) : '');
  if (v === null) return;
  const t = v.trim();
  if (!t) return;
  call('rename_device', { name: cutName(t) }).then(() => tick(), noop);
}

// ---- Actions ---------------------------------------------------------------------------------

$('btn-tg').addEventListener('click', () => { call('login_tg').then(() => tick(), noop); });

$('login-again').addEventListener('click', (e) => {
  e.preventDefault();
  const login = obj(S && S.login);
  if (login) call('open_url', { url: login.url }).catch(noop);
});

$('btn-cancel').addEventListener('click', () => { call('login_cancel').then(() => tick(), noop); });

$('login-pw').addEventListener('submit', async (e) => {
  e.preventDefault();
  const err = $('pw-err');
  const btn = $('btn-pw');
  err.classList.add('hidden');
  btn.disabled = true;
  try {
    const snap = await invoke('login_pw', { email: $('pw-email').value, password: $('pw-pass').value });
    $('pw-pass').value = '';
    render(snap);
  } catch (x) {
    err.textContent = typeof x === 'string' ? x : 'Что-то пошло не так';
    err.classList.remove('hidden');
  } finally {
    btn.disabled = false;
  }
});

$('power').addEventListener('click', async () => {
  if (busy || !S) return;
  busy = true;
  try {
    const st = obj(S.vpn) ? S.vpn.st : undefined;
    if (st === 'on') await call('disconnect');
    else if (st === 'off') await call('connect');
  } catch (e) {
    // its message has shown
  } finally {
    busy = false;
    tick();
  }
});

// Zoom and a new window size change what room the cities have.
window.addEventListener('resize', () => {
  cityFit.key = null;
  fitCities();
});

for (const b of document.querySelectorAll('.mode-btn')) {
  b.addEventListener('click', () => { call('set_mode', { mode: b.dataset.mode }).then(() => tick(), noop); });
}

// A flag that fails to load turns invisible but keeps its place (load errors do not bubble).
$('servers').addEventListener('error', (e) => {
  if (e.target instanceof HTMLImageElement) e.target.style.visibility = 'hidden';
}, true);

$('servers').addEventListener('click', async (e) => {
  const b = e.target instanceof Element ? e.target.closest('.srv') : null;
  if (!b || b.disabled || b.classList.contains('on') || busy) return;
  busy = true;
  try {
    const d = await call('set_server', { id: Number(b.getAttribute('data-id')) });
    toast(['Сервер: ', svc(d ? d.server_name : undefined)]);
  } catch (x) {
    // its message has shown
  } finally {
    busy = false;
    tick();
  }
});

$('btn-cabinet').addEventListener('click', () => { call('open_url', { url: CABINET }).catch(noop); });

$('btn-logout').addEventListener('click', () => {
  if (window.confirm('Выйти из аккаунта? VPN отключится')) call('logout').then(() => tick(), noop);
});

$('btn-topup').addEventListener('click', openTopup);
$('nm-topup').addEventListener('click', openTopup);
$('t-close').addEventListener('click', () => show('topup', false));
$('nm-close').addEventListener('click', () => {
  show('nomoney', false);
  call('pay_done').catch(noop);
});
$('t-own').addEventListener('input', () => {
  pick = 0;
  renderTopup();
});
$('t-go').addEventListener('click', pay);
$('btn-history').addEventListener('click', openHistory);
$('h-close').addEventListener('click', () => show('history', false));
$('btn-rename').addEventListener('click', rename);

// ---- Updates -------------------------------------------------------------------------------

// A failure's own message, or the failure itself when it carries none.
const failText = (e) => (e !== null && typeof e === 'object' && filled(e.message) ? e.message : String(e));

// Asks the shell's updater for a release; every update found is installed at once. Only a check
// the user asked for reports "no update" or a failure.
async function checkUpd(manual) {
  const updater = HOST.updater;
  if (!updater) return;
  let found;
  try {
    found = await updater.check();
  } catch (e) {
    if (manual) toast('Не удалось проверить обновление: ' + failText(e), true);
    return;
  }
  upd = found || null;
  if (!upd) {
    show('upd-box', false);
    if (manual) toast('У вас последняя версия');
    return;
  }
  $('upd-text').replaceChildren('Обязательное обновление ', svc(upd.version));
  show('upd-box', true);
  toast(['Обновляемся до ', svc(upd.version), ', VPN на время отключится']);
  installUpd();
}

// Takes the tunnel down, then lets the updater download, verify and start the installer, which
// ends the program. Any failure leaves "Обновить" ready to try the same update again.
async function installUpd() {
  const u = upd;
  if (!u) return;
  const go = $('btn-upd-go');
  go.disabled = true;
  $('upd-text').textContent = 'Скачиваем…';
  try {
    await invoke('disconnect', {});
    await u.downloadAndInstall(noop);
    await HOST.process.relaunch();
  } catch (e) {
    toast('Не удалось обновить: ' + failText(e), true);
    go.disabled = false;
  }
}

$('btn-upd').addEventListener('click', () => { checkUpd(true); });
$('btn-upd-go').addEventListener('click', () => { installUpd(); });

// ---- Start -----------------------------------------------------------------------------------

try {
  $('cabinet-host').textContent = new URL(CABINET).hostname;
} catch (e) {
  // a cabinet address that is not an address leaves the footnote without a host
}
if (typeof window.startGlobe === 'function') window.startGlobe($('globe'));
tick();
setInterval(tick, STATE_POLL_INTERVAL);
// Counted from the start, not from the first check.
setTimeout(() => { checkUpd(false); }, UPDATE_FIRST_CHECK_DELAY);
setInterval(() => { checkUpd(false); }, UPDATE_CHECK_INTERVAL);

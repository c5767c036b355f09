// Shared fixture of the page tests: the ui folder served on loopback, Debian's Chromium driven by
// playwright-core, a scripted host bridge injected before the page's scripts, and the fake clock.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const UI = path.resolve(here, '../../ui');
export const CABINET = 'https://cabinet.velmorant.example';
// 2025-03-01 12:00:00 UTC, 15:00 in Moscow.
export const T0 = Date.UTC(2025, 2, 1, 12, 0, 0);
export const T0S = T0 / 1000;

const TYPES = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript', '.svg': 'image/svg+xml', '.png': 'image/png' };

// Serves the ui folder the way the program's asset table does after the build has substituted
// the cabinet address.
export function serve() {
  const server = http.createServer((req, res) => {
    let p = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (p === '/') p = '/index.html';
    const file = path.join(UI, p);
    if (!file.startsWith(UI + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404);
      res.end();
      return;
    }
    let body = fs.readFileSync(file);
    if (p === '/app.js') body = Buffer.from(body.toString('utf8').replaceAll('@VELMORANT_CABINET@', CABINET));
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream' });
    res.end(body);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

export const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// Playwright gives every launch a new empty --user-data-dir of its own; the rest of what
// Chromium keeps in the user's folders (its crash reports under the config folder, caches) goes
// to a home and XDG folders of the launch's own, removed when the browser has gone.
export async function launch() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmorant-chromium-'));
  const env = { ...process.env };
  for (const [name, sub] of [['HOME', 'home'], ['XDG_CACHE_HOME', 'cache'], ['XDG_DATA_HOME', 'data'],
    ['XDG_CONFIG_HOME', 'config'], ['XDG_STATE_HOME', 'state'], ['XDG_RUNTIME_DIR', 'runtime']]) {
    env[name] = path.join(root, sub);
    fs.mkdirSync(env[name], { mode: 0o700 });
  }
  const remove = () => fs.rmSync(root, { recursive: true, force: true });
  try {
    const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS, env });
    browser.on('disconnected', remove);
    return browser;
  } catch (e) {
    remove();
    throw e;
  }
}

// A signed-in snapshot with every key; fields given override the defaults.
export function snap(over = {}) {
  return {
    auth: true,
    device: { code: 'A1B2', name: 'Ноутбук', server_id: 1, server_name: 'Амстердам' },
    host: 'pc',
    login: null,
    me: { account_id: 42, balance_rub: 150, devices_active: 1, first_name: 'Иван', price_per_device_month: 89, username: 'ivan' },
    mode: 'split',
    offline: false,
    pay: false,
    platform: 'windows',
    root: true,
    servers: [
      { city: 'Амстердам', country_code: 'NL', id: 1, max_users: 100, name: 'Нидерланды', online_users: 30, ping_ms: 40, status: 'ok' },
      { city: 'Франкфурт', country_code: 'de', id: 2, max_users: 100, name: 'Германия', online_users: 10, ping_ms: 52.5, status: 'ok' },
    ],
    ver: '0.1.3',
    vpn: { err: null, hs: 0, rx: 0, since: 0, st: 'off', tx: 0 },
    ...over,
  };
}

export class Fail {
  constructor(text) { this.text = text; }
}

// One page with its scripted host. host.on(cmd, fn) sets what a command answers: fn(args) may
// return a value, a Promise, or a Fail (the call fails with its text). host.calls lists every
// call as [cmd, args]. Dialogs (confirm, prompt) are answered by host.dialog(d) => value|null.
export async function openPage(browser, server, { snapshot = snap(), viewport = { width: 1000, height: 720 }, hidden = false, start = true, clock = true } = {}) {
  const context = await browser.newContext({ viewport, locale: 'ru-RU', timezoneId: 'Europe/Moscow' });
  const page = await context.newPage();
  
  const host = {
    calls: [],
    inflight: 0,
    handlers: new Map(),
    snapshot,
    dialogs: [],
    dialog: () => null,
    on(cmd, fn) { this.handlers.set(cmd, fn); return this; },
    count(cmd) { return this.calls.filter((c) => c[0] === cmd).length; },
    last(cmd) { const c = this.calls.filter((x) => x[0] === cmd); return c.length ? c[c.length - 1][1] : undefined; },
  };
  host.on('state', () => host.snapshot);
  host.on('refresh', () => host.snapshot);
  for (const cmd of ['pay_done', 'open_url', 'login_cancel', 'disconnect', 'connect', 'set_mode', 'logout', 'login_tg', 'rename_device']) {
    host.on(cmd, () => null);
  }
  page.__host = host;
  await page.exposeFunction('__hostInvoke', async (cmd, args) => {
    host.calls.push([cmd, args]);
    const fn = host.handlers.get(cmd);
    if (!fn) return { ok: false, error: 'Command ' + cmd + ' not found' };
    host.inflight++;
    let r;
    try {
      r = await fn(args);
    } finally {
      host.inflight--;
    }
    return r instanceof Fail ? { ok: false, error: r.text } : { ok: true, value: r === undefined ? null : r };
  });
  page.on('dialog', async (d) => {
    host.dialogs.push({ type: d.type(), message: d.message(), value: d.defaultValue() });
    const v = host.dialog(d);
    if (v === null || v === false) await d.dismiss();
    else await d.accept(typeof v === 'string' ? v : undefined);
  });
  await context.addInitScript((hiddenAtStart) => {
    window.__hidden = hiddenAtStart;
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => window.__hidden });
    window.__pending = 0;
    window.__VELMORANT__ = {
      invoke(cmd, args) {
        window.__pending++;
        return window.__hostInvoke(cmd, args).then((r) => {
          window.__pending--;
          return r.ok ? r.value : Promise.reject(r.error);
        });
      },
    };
  }, hidden);
  if (clock) {
    await context.clock.install({ time: T0 - 1000 });
    await context.clock.pauseAt(T0);
  }
  if (start) {
    await page.goto(`http://127.0.0.1:${server.address().port}/index.html`);
    await settle(page);
  }
  return { context, page, host, close: () => context.close() };
}

// Lets every bridge round trip finish without moving the fake clock; calls that the test holds
// unanswered stay pending.
export async function settle(page) {
  for (let i = 0; i < 400; i++) {
    if ((await page.evaluate(() => window.__pending)) === page.__host.inflight) return;
    await new Promise((r) => setTimeout(r, 2));
  }
  throw new Error('bridge calls still pending');
}

// Moves the fake clock on by ms, letting the bridge answer whatever the timers asked meanwhile.
export async function advance(page, ms, step = 1000) {
  await settle(page);
  while (ms > 0) {
    const d = Math.min(step, ms);
    await page.clock.runFor(d);
    await settle(page);
    ms -= d;
  }
}

export const text = (page, sel) => page.locator(sel).textContent();
export const isHidden = (page, id) => page.evaluate((i) => document.getElementById(i).classList.contains('hidden'), id);

// Whether the characters of `words`, found in the text of the element `sel`, stand from left to
// right on screen. A right-to-left override that leaks out of a service text reverses the
// page's words that follow it. Null when the words are not there.
export function laidOutLtr(page, sel, words) {
  return page.evaluate(([s, w]) => {
    const chars = [];
    const walker = document.createTreeWalker(document.querySelector(s), NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      for (let i = 0; i < n.data.length; i++) chars.push([n, i]);
    }
    const at = chars.map(([n, i]) => n.data[i]).join('').indexOf(w);
    if (at < 0) return null;
    const xs = chars.slice(at, at + w.length).map(([n, i]) => {
      const r = document.createRange();
      r.setStart(n, i);
      r.setEnd(n, i + 1);
      return r.getBoundingClientRect().left;
    });
    return xs.every((x, i) => i === 0 || x > xs[i - 1]);
  }, [sel, words]);
}

// The texts of the isolating elements under `sel`, each with its computed unicode-bidi.
export const isolated = (page, sel) =>
  page.$$eval(sel + ' bdi', (bs) => bs.map((b) => [b.textContent, getComputedStyle(b).unicodeBidi]));

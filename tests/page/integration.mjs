// The page, the real command handler and the service model together: the page runs in Chromium
// and its bridge calls the integration server (integration_server.cpp) over loopback, which runs
// the program's commands against the model. With VELMORANT_SHOTS=<folder> it also saves a
// screenshot of every screen and dialog it passes.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launch, serve } from './harness.mjs';

const SERVER = process.env.VELMORANT_INVOKE_SERVER;
const SHOTS = process.env.VELMORANT_SHOTS;

let host;
let base;
let ui;
let browser;

function startHost() {
  return new Promise((resolve, reject) => {
    const child = spawn(SERVER, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /port (\d+)/.exec(out);
      if (m) resolve({ child, base: `http://127.0.0.1:${m[1]}` });
    });
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error('integration server ended with ' + code)));
  });
}

async function control(p, method = 'GET') {
  const r = await fetch(base + p, { method });
  assert.equal(r.status, 200, p);
  return r.json();
}

async function shot(page, name) {
  if (!SHOTS) return;
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, name + '.png') });
}

const visible = (page, id) => page.waitForFunction((i) => !document.getElementById(i).classList.contains('hidden'), id);

before(async () => {
  assert.ok(SERVER, 'VELMORANT_INVOKE_SERVER names the integration server');
  ({ child: host, base } = await startHost());
  ui = await serve();
  browser = await launch();
});

after(async () => {
  await browser?.close();
  ui?.close();
  host?.stdin.end();
});

// A window on the page whose bridge reaches the integration server; the prompt for a device name
// is answered with `answer`. Returns the page and what the prompt asked.
async function openApp(answer = '') {
  const context = await browser.newContext({ viewport: { width: 1000, height: 720 }, locale: 'ru-RU', timezoneId: 'Europe/Moscow' });
  const page = await context.newPage();
  await context.addInitScript((invokeUrl) => {
    window.__calls = [];
    window.__VELMORANT__ = {
      async invoke(cmd, args) {
        const r = await fetch(invokeUrl, { method: 'POST', headers: { 'content-type': 'text/plain' }, body: JSON.stringify({ cmd, args }) });
        const a = await r.json();
        window.__calls.push([cmd, a.ok]);
        return a.ok ? a.value : Promise.reject(a.error);
      },
    };
  }, base + '/invoke');
  const prompts = [];
  page.on('dialog', async (d) => {
    prompts.push(d.message());
    await d.accept(answer);
  });
  await page.goto(`http://127.0.0.1:${ui.address().port}/index.html`);
  return { context, page, prompts };
}

test('sign-in, servers, mode, top-up, history and rename through the page, the commands and the service', async () => {
  const { context, page, prompts } = await openApp('  Рабочий ноутбук  ');

  // Signed out: the sign-in screen, and the service's refusal of a wrong password.
  await visible(page, 'login');
  await shot(page, 'signin');
  await page.fill('#pw-email', 'ivan@example.com');
  await page.fill('#pw-pass', 'wrong');
  await page.click('#btn-pw');
  await page.waitForFunction(() => document.getElementById('pw-err').textContent.trim() !== '');
  assert.match(await page.textContent('#pw-err'), /неверный e-mail или пароль/i);
  await shot(page, 'signin-error');

  await page.fill('#pw-pass', 'secret');
  await page.click('#btn-pw');
  await visible(page, 'main');
  await page.waitForFunction(() => document.getElementById('a-name').textContent.includes('Иван'));
  assert.equal(await page.locator('#servers .srv').count(), 2);
  await shot(page, 'main');

  // A server switch reaches the service.
  await page.click('#servers .srv[data-id="2"]');
  await page.waitForFunction(() => document.querySelector('#servers .srv[data-id="2"]').classList.contains('on'));
  assert.equal((await control('/control/device')).server_id, 2);
  assert.match(await page.textContent('#toast'), /Нидерланды#1/);

  // A mode switch while disconnected is stored and shown.
  await page.click('.mode-btn[data-mode="full"]');
  await page.waitForFunction(() => document.querySelector('.mode-btn[data-mode="full"]').classList.contains('on'));
  // A state poll under way meanwhile can show the new mode before the command's own answer is in.
  await page.waitForFunction(() => window.__calls.some((c) => c[0] === 'set_mode'));
  assert.deepEqual(await page.evaluate(() => window.__calls.find((c) => c[0] === 'set_mode')), ['set_mode', true]);

  // A top-up: the bill opens in the browser, the service marks it paid, the page sees the balance.
  const before = Number((await page.textContent('#a-bal')).replace(/[^0-9]/g, ''));
  await page.click('#btn-topup');
  await visible(page, 'topup');
  await shot(page, 'topup');
  // A sum beyond the 64-bit range is refused, and the message says what is wrong with it.
  await page.fill('#t-own', '1e20');
  await page.click('#t-go');
  await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('invalid args'));
  assert.equal(await page.textContent('#toast'), 'invalid args `rub` for command `topup`: number 1e+20 out of range for a 64-bit integer');
  assert.equal(await page.$eval('#topup', (d) => d.classList.contains('hidden')), false);
  await page.click('#t-opts .opt[data-m="1"]');
  const sum = Number(await page.getAttribute('#t-go', 'data-sum'));
  assert.ok(sum > 0);
  const paidFrom = Date.now();
  await page.click('#t-go');
  await page.waitForFunction(() => document.getElementById('topup').classList.contains('hidden'));
  const opened = await control('/control/opened');
  assert.match(opened[opened.length - 1], /\/bill\/pay-1$/);
  assert.equal((await control('/control/pay_last', 'POST')).id, 'pay-1');
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'Оплачено, спасибо!', null, { timeout: 15000 });
  await page.waitForFunction((want) => Number(document.getElementById('a-bal').textContent.replace(/[^0-9]/g, '')) === want, before + sum);

  // The history shows the paid top-up.
  await page.click('#btn-history');
  await visible(page, 'history');
  await page.waitForFunction(() => document.querySelectorAll('#h-list .h-row').length === 1);
  assert.match(await page.textContent('#h-list'), new RegExp(String(sum)));
  // The service's time reads as the moment of the payment, written the way the page writes times.
  const shown = await page.textContent('#h-list .h-row span');
  const minutes = await page.evaluate(([from, to]) => {
    const out = [];
    for (let t = from - (from % 60000); t <= to; t += 60000) {
      out.push(new Date(t).toLocaleString('ru-RU', { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' }));
    }
    return out;
  }, [paidFrom, Date.now()]);
  assert.ok(minutes.some((m) => shown === 'зачислено · ' + m), shown + ' not in ' + minutes.join(' | '));
  await shot(page, 'history');
  await page.click('#h-close');

  // A rename: trimmed by the page, stored by the service, shown again.
  await page.click('#btn-rename');
  await page.waitForFunction(() => window.__calls.some((c) => c[0] === 'rename_device' && c[1]));
  assert.deepEqual(prompts, ['Название устройства']);
  assert.equal((await control('/control/device')).name, 'Рабочий ноутбук');
  const snapshot = await page.evaluate(() => window.__VELMORANT__.invoke('state', {}));
  assert.equal(snapshot.device.name, 'Рабочий ноутбук');
  await shot(page, 'main-after');
  await context.close();
});

test('the Telegram panel, and an empty balance offering a top-up', async () => {
  const { context, page } = await openApp();
  await page.evaluate(() => window.__VELMORANT__.invoke('logout', {}));
  await page.reload();
  await visible(page, 'login');

  await page.click('#btn-tg');
  await visible(page, 'login-wait');
  assert.match((await control('/control/opened')).at(-1), /start=tg\d+$/);
  await shot(page, 'signin-telegram');
  await page.click('#btn-cancel');
  await visible(page, 'login-idle');

  await page.fill('#pw-email', 'empty@example.com');
  await page.fill('#pw-pass', 'secret');
  await page.click('#btn-pw');
  await visible(page, 'main');
  // The service refuses the configuration with 402: the connect fails and the page offers a top-up.
  await page.click('#power');
  await visible(page, 'nomoney');
  await shot(page, 'nomoney');
  await page.click('#nm-close');
  await page.waitForFunction(() => window.__calls.some((c) => c[0] === 'pay_done' && c[1]));
  assert.equal((await page.evaluate(() => window.__VELMORANT__.invoke('state', {}))).pay, false);
  await context.close();
});

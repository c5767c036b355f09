// Clicks turned into commands: sign-in, power, mode, server switch, cabinet, sign-out, messages.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { CABINET, Fail, advance, isHidden, launch, openPage, serve, snap, text } from './harness.mjs';

let server, browser;
before(async () => { server = await serve(); browser = await launch(); });
after(async () => { await browser.close(); server.close(); });

const deferred = () => { let resolve; const p = new Promise((r) => { resolve = r; }); return { p, resolve }; };

test('Telegram sign-in, open again and cancel', async () => {
  const signedOut = snap({ auth: false, me: null, device: null });
  const { page, host, close } = await openPage(browser, server, { snapshot: signedOut });
  host.on('login_tg', () => { host.snapshot = { ...signedOut, login: { left: 600, url: 'tg://resolve?domain=bot&start=abc' } }; return { url: 'x' }; });
  await page.click('#btn-tg');
  await advance(page, 0);
  assert.equal(host.count('login_tg'), 1);
  assert.equal(host.count('state'), 2);
  assert.ok(!(await isHidden(page, 'login-wait')));
  await page.click('#login-again');
  await advance(page, 0);
  assert.deepEqual(host.last('open_url'), { url: 'tg://resolve?domain=bot&start=abc' });
  assert.equal(new URL(page.url()).hash, '');
  host.on('login_cancel', () => { host.snapshot = signedOut; return null; });
  await page.click('#btn-cancel');
  await advance(page, 0);
  assert.equal(host.count('login_cancel'), 1);
  assert.ok(!(await isHidden(page, 'login-idle')));
  // A failure shows in red and skips the snapshot.
  host.on('login_tg', () => new Fail('Сервис недоступен'));
  const before = host.count('state');
  await page.click('#btn-tg');
  await advance(page, 0);
  assert.equal(await text(page, '#toast'), 'Сервис недоступен');
  assert.equal(await page.getAttribute('#toast', 'class'), 'toast bad');
  assert.equal(host.count('state'), before);
  await advance(page, 3500);
  assert.ok(await isHidden(page, 'toast'));
  await close();
});

test('e-mail sign-in: the error line, the fields, the button', async () => {
  const signedOut = snap({ auth: false, me: null, device: null });
  const { page, host, close } = await openPage(browser, server, { snapshot: signedOut });
  // The form is checked by the web view first.
  await page.click('#btn-pw');
  await page.fill('#pw-email', 'not an address');
  await page.fill('#pw-pass', 'secret');
  await page.click('#btn-pw');
  await advance(page, 0);
  assert.equal(host.count('login_pw'), 0);

  const d = deferred();
  host.on('login_pw', () => d.p);
  await page.fill('#pw-email', 'a@b.example');
  await page.fill('#pw-pass', ' p "<x> ');
  await page.click('#btn-pw');
  await advance(page, 0);
  assert.deepEqual(host.last('login_pw'), { email: 'a@b.example', password: ' p "<x> ' });
  assert.ok(await page.$eval('#btn-pw', (b) => b.disabled));
  d.resolve(new Fail('Неверная почта или пароль <b>'));
  await advance(page, 0);
  assert.equal(await text(page, '#pw-err'), 'Неверная почта или пароль <b>');
  assert.ok(!(await isHidden(page, 'pw-err')));
  assert.ok(await isHidden(page, 'toast'));
  assert.ok(!(await page.$eval('#btn-pw', (b) => b.disabled)));
  assert.equal(await page.inputValue('#pw-pass'), ' p "<x> ');

  host.on('login_pw', () => snap());
  await page.click('#btn-pw');
  await advance(page, 0);
  assert.ok(await isHidden(page, 'pw-err'));
  assert.ok(!(await isHidden(page, 'main')));
  assert.equal(await page.inputValue('#pw-pass'), '');
  assert.equal(await page.inputValue('#pw-email'), 'a@b.example');
  await close();
});

test('power button: connect, disconnect, busy, connecting', async () => {
  const { page, host, close } = await openPage(browser, server);
  const d = deferred();
  host.on('connect', () => d.p);
  await page.click('#power');
  await page.click('#power');
  await page.click('.srv:nth-child(2)');
  await advance(page, 0);
  assert.equal(host.count('connect'), 1);
  assert.equal(host.count('set_server'), 0);
  const states = host.count('state');
  d.resolve(new Fail('Не удалось подключиться'));
  await advance(page, 0);
  assert.equal(await text(page, '#toast'), 'Не удалось подключиться');
  assert.equal(host.count('state'), states + 1);

  host.snapshot = snap({ vpn: { err: null, hs: 0, rx: 0, since: 0, st: 'on', tx: 0 } });
  await advance(page, 2000);
  await page.click('#power');
  await advance(page, 0);
  assert.equal(host.count('disconnect'), 1);

  host.snapshot = snap({ vpn: { err: null, hs: 0, rx: 0, since: 0, st: 'connecting', tx: 0 } });
  await advance(page, 2000);
  const before = host.count('state');
  await page.click('#power');
  await advance(page, 0);
  assert.equal(host.count('connect') + host.count('disconnect'), 2);
  assert.equal(host.count('state'), before + 1);
  await close();
});

test('mode buttons call set_mode every time', async () => {
  const { page, host, close } = await openPage(browser, server);
  const d = deferred();
  host.on('connect', () => d.p);
  await page.click('#power');
  await page.click('.mode-btn[data-mode="split"]');
  await page.click('.mode-btn[data-mode="full"]');
  await advance(page, 0);
  assert.deepEqual(host.calls.filter((c) => c[0] === 'set_mode').map((c) => c[1]), [{ mode: 'split' }, { mode: 'full' }]);
  d.resolve(null);
  host.on('set_mode', () => new Fail('Ошибка'));
  const before = host.count('state');
  await page.click('.mode-btn[data-mode="full"]');
  await advance(page, 0);
  assert.equal(await text(page, '#toast'), 'Ошибка');
  assert.equal(host.count('state'), before + 1); // only the power action's tick
  await close();
});

test('server switch', async () => {
  const { page, host, close } = await openPage(browser, server, {
    snapshot: snap({ servers: [
      { id: 1, name: 'A', status: 'ok' }, { id: 2, name: 'B', status: 'ok' }, { id: 3, name: 'C', status: 'down' },
    ] }),
  });
  await page.click('.srv:nth-child(1)');
  await page.click('.srv:nth-child(3)', { force: true });
  await advance(page, 0);
  assert.equal(host.count('set_server'), 0);
  const d = deferred();
  host.on('set_server', () => d.p);
  await page.click('.srv:nth-child(2) .n');
  await page.click('.srv:nth-child(2)');
  await page.click('#power');
  await advance(page, 0);
  assert.deepEqual(host.calls.filter((c) => c[0] === 'set_server').map((c) => c[1]), [{ id: 2 }]);
  assert.equal(host.count('connect'), 0);
  d.resolve({ server_id: 2, server_name: 'Берлин <i>' });
  await advance(page, 0);
  assert.equal(await text(page, '#toast'), 'Сервер: Берлин <i>');
  assert.equal(await page.getAttribute('#toast', 'class'), 'toast');
  // busy is cleared after a failure too.
  host.on('set_server', () => new Fail('Сервер можно менять раз в день'));
  await page.click('.srv:nth-child(2)');
  await advance(page, 0);
  assert.equal(await text(page, '#toast'), 'Сервер можно менять раз в день');
  await page.click('#power');
  await advance(page, 0);
  assert.equal(host.count('connect'), 1);
  await close();
});

test('cabinet, sign-out confirmation, toast timing', async () => {
  const { page, host, close } = await openPage(browser, server);
  await page.click('#btn-cabinet');
  await advance(page, 0);
  assert.deepEqual(host.last('open_url'), { url: CABINET });
  host.dialog = () => false;
  await page.click('#btn-logout');
  await advance(page, 0);
  assert.equal(host.count('logout'), 0);
  assert.deepEqual(host.dialogs[0], { type: 'confirm', message: 'Выйти из аккаунта? VPN отключится', value: '' });
  host.dialog = () => true;
  host.on('logout', () => { host.snapshot = snap({ auth: false }); return null; });
  await page.click('#btn-logout');
  await advance(page, 0);
  assert.equal(host.count('logout'), 1);
  assert.ok(!(await isHidden(page, 'login')));

  // A new message replaces the shown one and starts its 3.5 s afresh; a non-text failure.
  await page.evaluate(() => toast('один'));
  await advance(page, 3000);
  await page.evaluate(() => call('x').catch(() => {}));
  await advance(page, 0);
  assert.equal(await text(page, '#toast'), 'Command x not found');
  await page.evaluate(() => toast('два', true));
  await advance(page, 3000);
  assert.ok(!(await isHidden(page, 'toast')));
  await advance(page, 500);
  assert.ok(await isHidden(page, 'toast'));
  await close();
});

test('a failure that is not a text', async () => {
  const { page, host, close } = await openPage(browser, server, { start: false });
  await page.addInitScript(() => {
    const real = window.__VELMORANT__.invoke;
    window.__VELMORANT__.invoke = (cmd, args) => (cmd === 'connect' ? Promise.reject({ code: 5 }) : real(cmd, args));
  });
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  await advance(page, 0);
  await page.click('#power');
  await advance(page, 0);
  assert.equal(await text(page, '#toast'), 'Что-то пошло не так');
  assert.equal(host.count('state'), 2);
  await close();
});

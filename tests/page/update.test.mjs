// The update check and install of the page: the timers, the update box, the toasts, the
// disconnect before the download and the retry after a failed install, against a scripted
// updater and process part of the host bridge.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Fail, advance, isHidden, isolated, laidOutLtr, launch, openPage, serve, settle, text } from './harness.mjs';

let server, browser;
before(async () => { server = await serve(); browser = await launch(); });
after(async () => { await browser.close(); server.close(); });

const deferred = () => { let resolve; const p = new Promise((r) => { resolve = r; }); return { p, resolve }; };
const HOUR = 60 * 60 * 1000;

// A page whose bridge has the updater and process parts. The scripted updater answers
// `updater.check` (null, an update {version}, or {error} to fail with an Error of that message);
// the update's downloadAndInstall is `updater.downloadAndInstall`, relaunch is `process.relaunch`.
async function openWithUpdater() {
  const o = await openPage(browser, server, { start: false });
  const errors = [];
  o.page.on('pageerror', (e) => errors.push(e));
  o.errors = errors;
  o.host.on('updater.check', () => null);
  o.host.on('updater.downloadAndInstall', () => []);
  o.host.on('process.relaunch', () => null);
  await o.context.addInitScript(() => {
    const b = window.__VELMORANT__;
    b.updater = {
      check: (options) => b.invoke('updater.check', options === undefined ? {} : options).then((u) => {
        if (u && u.error) throw new Error(u.error);
        if (!u) return u;
        return {
          ...u,
          downloadAndInstall: (onEvent) => b.invoke('updater.downloadAndInstall', { version: u.version }).then((events) => {
            for (const e of events) onEvent(e);
            return null;
          }),
        };
      }),
    };
    b.process = { exit: (code) => b.invoke('process.exit', { code }), relaunch: () => b.invoke('process.relaunch', {}) };
  });
  await o.page.goto(`http://127.0.0.1:${server.address().port}/index.html`);
  await settle(o.page);
  return o;
}

const toastIs = async (page, want, bad) => {
  assert.equal(await text(page, '#toast'), want);
  assert.equal(await page.getAttribute('#toast', 'class'), bad ? 'toast bad' : 'toast');
};
const goDisabled = (page) => page.evaluate(() => document.getElementById('btn-upd-go').disabled);
const order = (host) => host.calls.map((c) => c[0]).filter((c) => c !== 'state' && c !== 'refresh');

test('automatic checks 4 s after the start, then every 6 hours counted from the start', async () => {
  const { page, host, close, errors } = await openWithUpdater();
  await advance(page, 3999);
  assert.equal(host.count('updater.check'), 0);
  await advance(page, 1);
  assert.equal(host.count('updater.check'), 1);
  // No update on an automatic check: nothing is shown.
  assert.ok(await isHidden(page, 'toast'));
  assert.ok(await isHidden(page, 'upd-box'));

  // 6 hours after the start, not after the first check.
  await page.clock.fastForward(6 * HOUR - 4000 - 1);
  await settle(page);
  assert.equal(host.count('updater.check'), 1);
  await advance(page, 1);
  assert.equal(host.count('updater.check'), 2);
  await page.clock.fastForward(6 * HOUR);
  await settle(page);
  assert.equal(host.count('updater.check'), 3);
  assert.ok(await isHidden(page, 'toast'));
  assert.deepEqual(errors, []);
  await close();
});

test('"У вас последняя версия" on a manual check only; failures of a manual check in red', async () => {
  const { page, host, close } = await openWithUpdater();
  await page.click('#btn-upd');
  await advance(page, 0);
  assert.equal(host.count('updater.check'), 1);
  await toastIs(page, 'У вас последняя версия', false);
  assert.ok(await isHidden(page, 'upd-box'));
  await advance(page, 3500);
  assert.ok(await isHidden(page, 'toast'));

  // A failure carrying a message shows the message; one without shows itself.
  for (const [answer, shown] of [
    [() => ({ error: 'the update endpoint answered with status 500' }), 'the update endpoint answered with status 500'],
    [() => new Fail('the update endpoint could not be reached'), 'the update endpoint could not be reached'],
  ]) {
    host.on('updater.check', answer);
    await page.click('#btn-upd');
    await advance(page, 0);
    await toastIs(page, 'Не удалось проверить обновление: ' + shown, true);
    await advance(page, 3500);
  }

  // The automatic check that fails shows nothing.
  host.on('updater.check', () => new Fail('the update endpoint could not be reached'));
  const before = host.count('updater.check');
  await page.clock.fastForward(6 * HOUR);
  await settle(page);
  assert.equal(host.count('updater.check'), before + 1);
  assert.ok(await isHidden(page, 'toast'));
  assert.equal(host.count('updater.downloadAndInstall'), 0);
  await close();
});

test('an update found is installed at once: box, toast, disconnect before the download, then relaunch', async () => {
  const { page, host, close } = await openWithUpdater();
  const disconnect = deferred();
  host.on('updater.check', () => ({ available: true, currentVersion: '0.1.3', version: '0.1.4', date: null, body: null }));
  host.on('disconnect', () => disconnect.p);
  const download = deferred();
  host.on('updater.downloadAndInstall', () => download.p);
  await advance(page, 4000);
  assert.ok(!(await isHidden(page, 'upd-box')));
  await toastIs(page, 'Обновляемся до 0.1.4, VPN на время отключится', false);
  assert.equal(await text(page, '#upd-text'), 'Скачиваем…');
  assert.ok(await goDisabled(page));
  // The tunnel goes down first; the download waits for the answer.
  assert.equal(host.count('disconnect'), 1);
  assert.equal(host.count('updater.downloadAndInstall'), 0);
  disconnect.resolve(null);
  await advance(page, 0);
  assert.deepEqual(host.last('updater.downloadAndInstall'), { version: '0.1.4' });
  assert.equal(await text(page, '#upd-text'), 'Скачиваем…');
  assert.equal(host.count('process.relaunch'), 0);
  download.resolve([{ event: 'Started', data: { contentLength: 3 } }, { event: 'Progress', data: { chunkLength: 3 } }, { event: 'Finished' }]);
  await advance(page, 0);
  assert.deepEqual(order(host), ['updater.check', 'disconnect', 'updater.downloadAndInstall', 'process.relaunch']);
  await close();
});

test('the box text before the download starts', async () => {
  const { page, host, close } = await openWithUpdater();
  // The install starts at once, so the box text is caught from the check's own answer.
  host.on('updater.check', () => ({ version: '0.2.0' }));
  host.on('disconnect', () => new Promise(() => {}));
  await page.evaluate(() => {
    window.__texts = [];
    new MutationObserver((records) => {
      // One text per change of the box, however many nodes make it up.
      for (const r of records) if (r.addedNodes.length) window.__texts.push([...r.addedNodes].map((n) => n.textContent).join(''));
    })
      .observe(document.getElementById('upd-text'), { childList: true, characterData: true, subtree: true });
  });
  await page.click('#btn-upd');
  await advance(page, 0);
  assert.deepEqual(await page.evaluate(() => window.__texts), ['Обязательное обновление 0.2.0', 'Скачиваем…']);
  await close();
});

test('the version from the release stays apart from the page\'s words', async () => {
  const { page, host, close } = await openWithUpdater();
  const version = '0.2.0\u202e';
  host.on('updater.check', () => ({ version }));
  host.on('disconnect', () => new Promise(() => {}));
  await page.click('#btn-upd');
  await advance(page, 0);
  assert.equal(await laidOutLtr(page, '#toast', ', VPN на время отключится'), true);
  assert.deepEqual(await isolated(page, '#toast'), [[version, 'isolate']]);
  await close();
});

test('a failed disconnect or install shows in red and leaves "Обновить" to retry the same update', async () => {
  const { page, host, close } = await openWithUpdater();
  host.on('updater.check', () => ({ version: '0.1.4' }));
  host.on('disconnect', () => new Fail('Не удалось отключить VPN'));
  await page.click('#btn-upd');
  await advance(page, 0);
  await toastIs(page, 'Не удалось обновить: Не удалось отключить VPN', true);
  assert.equal(host.count('updater.downloadAndInstall'), 0);
  assert.ok(!(await goDisabled(page)));
  assert.equal(await page.textContent('#btn-upd-go'), 'Обновить');

  host.on('disconnect', () => null);
  host.on('updater.downloadAndInstall', () => new Fail('invalid updater binary format'));
  await advance(page, 3500);
  await page.click('#btn-upd-go');
  await advance(page, 0);
  assert.equal(host.count('disconnect'), 2);
  assert.deepEqual(host.last('updater.downloadAndInstall'), { version: '0.1.4' });
  await toastIs(page, 'Не удалось обновить: invalid updater binary format', true);
  assert.ok(!(await goDisabled(page)));
  assert.equal(host.count('process.relaunch'), 0);
  assert.equal(host.count('updater.check'), 1);

  // A relaunch that fails is reported the same way.
  host.on('updater.downloadAndInstall', () => []);
  host.on('process.relaunch', () => new Fail('relaunch refused'));
  await page.click('#btn-upd-go');
  await advance(page, 0);
  await toastIs(page, 'Не удалось обновить: relaunch refused', true);
  assert.ok(!(await goDisabled(page)));

  // A later check that finds none hides the box; "Обновить" then has nothing to install.
  host.on('updater.check', () => null);
  await page.click('#btn-upd');
  await advance(page, 0);
  assert.ok(await isHidden(page, 'upd-box'));
  await toastIs(page, 'У вас последняя версия', false);
  const downloads = host.count('updater.downloadAndInstall');
  await page.evaluate(() => document.getElementById('btn-upd-go').click());
  await advance(page, 0);
  assert.equal(host.count('updater.downloadAndInstall'), downloads);
  assert.equal(host.count('disconnect'), 3);
  await close();
});

test('a failed automatic check keeps the update that an earlier check found', async () => {
  const { page, host, close } = await openWithUpdater();
  host.on('updater.check', () => ({ version: '0.1.4' }));
  host.on('updater.downloadAndInstall', () => new Fail('the update package answered with status 404'));
  await advance(page, 4000);
  await toastIs(page, 'Не удалось обновить: the update package answered with status 404', true);
  host.on('updater.check', () => new Fail('the update endpoint could not be reached'));
  await page.clock.fastForward(6 * HOUR);
  await settle(page);
  assert.equal(host.count('updater.check'), 2);
  assert.ok(!(await isHidden(page, 'upd-box')));
  host.on('updater.downloadAndInstall', () => []);
  await page.click('#btn-upd-go');
  await advance(page, 0);
  assert.deepEqual(host.last('updater.downloadAndInstall'), { version: '0.1.4' });
  assert.equal(host.count('process.relaunch'), 1);
  await close();
});

test('a bridge without the updater part: no check, nothing shown, no error', async () => {
  const { page, host, close } = await openPage(browser, server, { start: false });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.goto(`http://127.0.0.1:${server.address().port}/index.html`);
  await settle(page);
  await page.click('#btn-upd');
  await advance(page, 4000);
  await page.clock.fastForward(6 * HOUR);
  await settle(page);
  assert.ok(await isHidden(page, 'toast'));
  assert.ok(await isHidden(page, 'upd-box'));
  assert.deepEqual(order(host), []);
  assert.deepEqual(errors, []);
  await close();
});

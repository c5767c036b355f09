// The top-up dialog and its bill poll, the payment history and the device name prompt.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Fail, advance, isHidden, launch, openPage, serve, snap, text } from './harness.mjs';

let server, browser;
before(async () => { server = await serve(); browser = await launch(); });
after(async () => { await browser.close(); server.close(); });

const opts = (page) => page.$$eval('#t-opts .opt', (os) => os.map((o) => [o.dataset.m, o.classList.contains('on'), o.textContent]));
const go = (page) => page.$eval('#t-go', (b) => [b.textContent, b.disabled, b.dataset.sum]);

test('sums, options and the own sum', async () => {
  const { page, host, close } = await openPage(browser, server);
  await page.click('#btn-topup');
  await advance(page, 0);
  assert.equal(host.count('pay_done'), 1);
  assert.ok(!(await isHidden(page, 'topup')));
  assert.equal(await text(page, '#t-sub'), '89 ₽ за устройство в месяц · устройств: 1');
  assert.deepEqual(await opts(page), [['1', true, '1 месяц89 ₽'], ['3', false, '3 месяца267 ₽'], ['6', false, '6 месяцев534 ₽']]);
  assert.deepEqual(await go(page), ['Оплатить 89 ₽', false, '89']);
  await page.fill('#t-own', '50');
  assert.deepEqual((await opts(page)).map((o) => o[1]), [false, false, false]);
  assert.deepEqual(await go(page), ['Минимум 89 ₽', true, '50']);
  await page.fill('#t-own', '89');
  assert.deepEqual(await go(page), ['Оплатить 89 ₽', false, '89']);
  await page.fill('#t-own', '');
  assert.deepEqual(await go(page), ['Минимум 89 ₽', true, '0']);
  await page.fill('#t-own', '150');
  await page.click('#t-opts .opt[data-m="6"]');
  assert.equal(await page.inputValue('#t-own'), '');
  assert.deepEqual((await opts(page)).map((o) => o[1]), [false, false, true]);
  assert.deepEqual(await go(page), ['Оплатить 534 ₽', false, '534']);
  await page.click('#t-close');
  assert.ok(await isHidden(page, 'topup'));

  // Three devices; missing or zero counts and prices.
  for (const [me, sub, sums] of [
    [{ devices_active: 3, price_per_device_month: 89 }, '89 ₽ за устройство в месяц · устройств: 3', ['267 ₽', '801 ₽', '1602 ₽']],
    [{ devices_active: 0, price_per_device_month: 0 }, '89 ₽ за устройство в месяц · устройств: 1', ['89 ₽', '267 ₽', '534 ₽']],
    [{ price_per_device_month: 100 }, '100 ₽ за устройство в месяц · устройств: 1', ['100 ₽', '300 ₽', '600 ₽']],
  ]) {
    host.snapshot = snap({ me });
    await advance(page, 2000);
    await page.click('#btn-topup');
    assert.equal(await text(page, '#t-sub'), sub);
    assert.deepEqual(await page.$$eval('#t-opts .opt b', (bs) => bs.map((b) => b.textContent)), sums);
    // The minimum is one device for one month, whatever the device count.
    const price = String(me.price_per_device_month || 89);
    await page.fill('#t-own', price);
    assert.deepEqual(await go(page), ['Оплатить ' + price + ' ₽', false, price]);
    await page.click('#t-close');
  }
  await close();
});

test('sums of a price that is not whole: kopecks at most, whole sums stay whole', async () => {
  const { page, host, close } = await openPage(browser, server);
  host.on('topup', () => ({ payment_id: 'p' }));
  // [me, the line, the three options, the pay button, the account card's monthly sum]
  for (const [me, sub, sums, pay, until] of [
    [{ devices_active: 1, price_per_device_month: 89.9 }, '89.90 ₽ за устройство в месяц · устройств: 1',
      ['89.90 ₽', '269.70 ₽', '539.40 ₽'], ['Оплатить 89.90 ₽', false, '89.9'], '89.90 ₽ в месяц, устройств: 1'],
    [{ devices_active: 3, price_per_device_month: 89.9 }, '89.90 ₽ за устройство в месяц · устройств: 3',
      ['269.70 ₽', '809.10 ₽', '1618.20 ₽'], ['Оплатить 269.70 ₽', false, '269.7'], '269.70 ₽ в месяц, устройств: 3'],
    [{ devices_active: 10, price_per_device_month: 1.1 }, '1.10 ₽ за устройство в месяц · устройств: 10',
      ['11 ₽', '33 ₽', '66 ₽'], ['Оплатить 11 ₽', false, '11'], '11 ₽ в месяц, устройств: 10'],
    [{ devices_active: 3, price_per_device_month: 33.3 }, '33.30 ₽ за устройство в месяц · устройств: 3',
      ['99.90 ₽', '299.70 ₽', '599.40 ₽'], ['Оплатить 99.90 ₽', false, '99.9'], '99.90 ₽ в месяц, устройств: 3'],
  ]) {
    host.snapshot = snap({ me });
    await advance(page, 2000);
    assert.equal(await text(page, '#a-until'), until);
    await page.click('#btn-topup');
    assert.equal(await text(page, '#t-sub'), sub);
    assert.deepEqual(await page.$$eval('#t-opts .opt b', (bs) => bs.map((b) => b.textContent)), sums);
    assert.deepEqual(await go(page), pay);
    await page.fill('#t-own', '0.5');
    assert.equal((await go(page))[0], 'Минимум ' + sub.split(' за ')[0]);
    await page.click('#t-opts .opt[data-m="3"]');
    await page.click('#t-go');
    await advance(page, 0);
    assert.deepEqual(host.last('topup'), { rub: Number(sums[1].replace(' ₽', '')) });
  }
  await close();
});

test('one bill per click: the pay button waits for the answer', async () => {
  const { page, host, close } = await openPage(browser, server);
  // The bill is answered only when the test lets it, as a slow browser start makes it late.
  let release = null;
  const later = (v) => () => new Promise((r) => { release = () => r(v); });
  const answered = async () => {
    while (!release) await new Promise((r) => setTimeout(r, 20));
    release();
    release = null;
    while (host.inflight) await new Promise((r) => setTimeout(r, 20));
    await advance(page, 0);
  };
  host.on('topup', later(new Fail('Нет связи')));
  await page.click('#btn-topup');
  await page.dblclick('#t-go');
  await advance(page, 0);
  assert.equal(host.count('topup'), 1);
  assert.equal((await go(page))[1], true);
  // Choosing another sum meanwhile keeps it disabled.
  await page.fill('#t-own', '200');
  assert.deepEqual(await go(page), ['Оплатить 200 ₽', true, '200']);
  await answered();
  assert.equal(await text(page, '#toast'), 'Нет связи');
  assert.deepEqual(await go(page), ['Оплатить 200 ₽', false, '200']);

  host.on('topup', later({ payment_id: 'p-1' }));
  await page.dblclick('#t-go');
  await answered();
  assert.deepEqual(host.calls.filter((c) => c[0] === 'topup').map((c) => c[1]), [{ rub: 89 }, { rub: 200 }]);
  assert.ok(await isHidden(page, 'topup'));
  assert.equal(await text(page, '#toast'), 'Счёт открыт в браузере, баланс обновится сам');
  await page.click('#btn-topup');
  assert.deepEqual(await go(page), ['Оплатить 89 ₽', false, '89']);
  await close();
});

test('"nomoney" dialog buttons', async () => {
  const { page, host, close } = await openPage(browser, server, { snapshot: snap({ pay: true }) });
  assert.ok(!(await isHidden(page, 'nomoney')));
  await page.click('#nm-topup');
  await advance(page, 0);
  assert.ok(await isHidden(page, 'nomoney'));
  assert.ok(!(await isHidden(page, 'topup')));
  assert.equal(host.count('pay_done'), 1);
  await close();
});

test('paying and the bill poll: paid', async () => {
  const { page, host, close } = await openPage(browser, server);
  host.on('topup', () => new Fail('invalid args `rub` for command `topup`: not an integer'));
  await page.click('#btn-topup');
  await page.fill('#t-own', '150.5');
  await page.click('#t-go');
  await advance(page, 0);
  assert.deepEqual(host.last('topup'), { rub: 150.5 });
  assert.equal(await text(page, '#toast'), 'invalid args `rub` for command `topup`: not an integer');
  assert.ok(!(await isHidden(page, 'topup')));

  let status = { paid: false, status: 'new' };
  host.on('topup', () => ({ payment_id: 'p-1', url: 'https://pay.example/1' }));
  host.on('topup_st', () => status);
  await page.click('#t-opts .opt[data-m="3"]');
  await page.click('#t-go');
  await advance(page, 0);
  assert.deepEqual(host.last('topup'), { rub: 267 });
  assert.ok(await isHidden(page, 'topup'));
  assert.equal(await text(page, '#toast'), 'Счёт открыт в браузере, баланс обновится сам');
  assert.equal(host.count('topup_st'), 0);
  await advance(page, 5000);
  assert.deepEqual(host.calls.filter((c) => c[0] === 'topup_st').map((c) => c[1]), [{ id: 'p-1' }]);
  host.on('topup_st', () => new Fail('Нет связи'));
  await advance(page, 5000);
  assert.equal(host.count('topup_st'), 2);
  assert.notEqual(await text(page, '#toast'), 'Нет связи');
  host.on('topup_st', () => status);
  status = { paid: true, status: 'paid' };
  host.on('refresh', () => snap({ me: { balance_rub: 417, first_name: 'Иван' } }));
  await advance(page, 5000);
  assert.equal(host.count('topup_st'), 3);
  assert.equal(await text(page, '#toast'), 'Оплачено, спасибо!');
  assert.equal(host.count('refresh'), 1);
  assert.equal(await text(page, '#a-bal'), '417 ₽');
  await advance(page, 20000, 5000);
  assert.equal(host.count('topup_st'), 3);
  await close();
});

test('bill poll: expired, the 15-minute limit, two bills side by side', async () => {
  const { page, host, close } = await openPage(browser, server);
  let n = 0;
  host.on('topup', () => ({ payment_id: 'b' + ++n }));
  const st = { b1: { paid: false, status: 'new' }, b2: { paid: false, status: 'expired' } };
  host.on('topup_st', ({ id }) => st[id]);
  const asked = (id) => host.calls.filter((c) => c[0] === 'topup_st' && c[1].id === id).length;
  // The clock stands still between steps, so every request falls on the end of a step.
  await page.click('#btn-topup');
  await page.click('#t-go');
  await advance(page, 2500, 2500);
  await page.click('#btn-topup');
  await page.click('#t-go');
  await advance(page, 2500, 2500);
  assert.equal(asked('b1'), 1);
  await advance(page, 2500, 2500);
  assert.equal(asked('b2'), 1);
  await advance(page, 32500, 2500);
  assert.equal(asked('b2'), 1);
  assert.equal(asked('b1'), 8);
  assert.notEqual(await text(page, '#toast'), 'Оплачено, спасибо!');
  // b1, opened at 0, is asked at 5 s, 10 s ... 900 s and never after.
  await advance(page, 900000 - 40000, 5000);
  assert.equal(asked('b1'), 180);
  await advance(page, 60000, 5000);
  assert.equal(asked('b1'), 180);
  assert.equal(host.count('refresh'), 0);
  await close();
});

test('payment history', async () => {
  const { page, host, close } = await openPage(browser, server);
  let answer;
  host.on('pays', () => new Promise((r) => { answer = r; }));
  await page.click('#btn-history');
  await advance(page, 0);
  assert.ok(!(await isHidden(page, 'history')));
  assert.equal(await text(page, '#h-list'), 'Загрузка…');
  answer({
    topups: [
      { amount_rub: 267, created: '2025-02-10T09:00:00Z', paid_at: '2025-02-10T09:05:00Z', status: 'paid' },
      { amount_rub: 89, created: '2025-03-01T08:30:00Z', paid_at: null, status: 'new' },
      { amount_rub: 12.5, created: '2025-01-05T21:07:00Z', status: 'canceled' },
    ],
    charges: [
      { amount_rub: 89, devices: 1, ts: '2025-02-20T00:00:00Z' },
      { amount_rub: 178, devices: '<b>2</b>', ts: '2025-01-20T00:00:00Z' },
    ],
  });
  await advance(page, 0);
  const rows = await page.$$eval('#h-list .h-row', (rs) => rs.map((r) => [
    r.querySelector('div > b').textContent, r.querySelector('div > span').textContent,
    r.querySelector(':scope > b').textContent, r.querySelector(':scope > b').classList.contains('plus')]));
  assert.deepEqual(rows, [
    ['Пополнение', 'ждёт оплаты · 1 мар., 11:30', '+89 ₽', false],
    ['Списание', 'устройств: 1 · 20 февр., 03:00', '−89 ₽', false],
    ['Пополнение', 'зачислено · 10 февр., 12:05', '+267 ₽', true],
    ['Списание', 'устройств: <b>2</b> · 20 янв., 03:00', '−178 ₽', false],
    ['Пополнение', 'истёк · 6 янв., 00:07', '+12.50 ₽', false],
  ]);
  assert.equal(await page.$$eval('#h-list .h-row b b', (b) => b.length), 0);
  await page.click('#h-close');
  assert.ok(await isHidden(page, 'history'));

  host.on('pays', () => ({}));
  await page.click('#btn-history');
  await advance(page, 0);
  assert.equal(await text(page, '#h-list'), 'Операций пока не было');
  host.on('pays', () => new Fail('Войдите'));
  await page.click('#h-close');
  await page.click('#btn-history');
  await advance(page, 0);
  assert.equal(await text(page, '#h-list'), 'Загрузка…');
  assert.equal(await text(page, '#toast'), 'Войдите');
  await close();
});

test('a payment history of 150,000 rows shows them all', async () => {
  const { page, host, close } = await openPage(browser, server);
  const n = 150000;
  host.on('pays', () => ({
    topups: Array.from({ length: n / 2 }, (_, i) => ({ amount_rub: 89, created: new Date(Date.UTC(2025, 0, 1) + i * 60000).toISOString(), status: 'paid' })),
    // One time that is not a time, which sorts first.
    charges: [{ amount_rub: 1, devices: 1, ts: 'не время' },
      ...Array.from({ length: n / 2 - 1 }, (_, i) => ({ amount_rub: 89, devices: 1, ts: new Date(Date.UTC(2024, 0, 1) + i * 60000).toISOString() }))],
  }));
  // Clicked from the page: drawing the list keeps it too busy for the pointer's own click.
  await page.evaluate(() => document.getElementById('btn-history').click());
  await advance(page, 0);
  assert.equal(await page.$eval('#h-list', (l) => l.children.length), n);
  const rows = await page.$eval('#h-list', (l, last) => [0, 1, last].map((i) => l.children[i].textContent), n - 1);
  assert.deepEqual(rows, ['Списаниеустройств: 1 · Invalid Date−1 ₽', 'Пополнениезачислено · 22 февр., 04:59+89 ₽',
    'Списаниеустройств: 1 · 1 янв., 03:00−89 ₽']);
  await close();
});

test('device name prompt', async () => {
  const { page, host, close } = await openPage(browser, server);
  const answers = [null, '   ', '  Рабочий  ', 'x'.repeat(41), 'y'.repeat(39) + '😀z'];
  host.dialog = () => answers.shift();
  for (let i = 0; i < 5; i++) {
    await page.click('#btn-rename');
    await advance(page, 0);
  }
  assert.deepEqual(host.dialogs.map((d) => [d.type, d.message, d.value]).slice(0, 1), [['prompt', 'Название устройства', 'Ноутбук']]);
  assert.deepEqual(host.calls.filter((c) => c[0] === 'rename_device').map((c) => c[1].name),
    ['Рабочий', 'x'.repeat(40), 'y'.repeat(39)]);
  host.on('rename_device', () => new Fail('Слишком длинное название'));
  host.dialog = () => 'abc';
  const before = host.count('state');
  await page.click('#btn-rename');
  await advance(page, 0);
  assert.equal(await text(page, '#toast'), 'Слишком длинное название');
  assert.equal(host.count('state'), before);
  await page.evaluate((s) => render(s), snap({ device: null }));
  await page.click('#btn-rename');
  assert.equal(host.dialogs[host.dialogs.length - 1].value, '');
  await close();
});

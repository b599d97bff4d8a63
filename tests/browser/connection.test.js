// The viewer page's connection: sign-in material, the socket address, what it
// says on open, the session states and the code form, refusals, reconnects
// and the wait for a rebooting machine.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, status, text, socketCount, waitStatus, waitPage, waitSocketClosed } from './lib/browser.js';
import { viewer } from './lib/session.js';
import { rec, message, png } from './lib/records.js';

let chrome;
before(async () => { chrome = await launch(); });
after(async () => { await chrome.close(); });

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const picture = () => message(rec.full(64, 48, png(64, 48, [10, 120, 200])));

describe('connection', () => {
  it('through the relay: machine number and name, sign-in key as subprotocol, operator id, nothing loaded from elsewhere', async (t) => {
    const v = await viewer(chrome.browser, {
      wsPath: '/op/123456789',
      hash: '#k=guest_Key-1',
      local: {
        'tandro-имена': JSON.stringify({ 123456789: 'Бухгалтерия' }),
        'tandro-вход': JSON.stringify({ ключ: 'sign-in.key' }),
      },
    });
    t.after(v.close);
    const { page, c } = v;

    assert.equal(c.path, '/op/123456789');
    const op = c.query.get('op');
    assert.match(op, UUID);
    assert.deepEqual(c.protocols, ['tandro-key.sign-in.key'], 'the sign-in key wins over the guest key');
    assert.deepEqual(c.texts.slice(0, 2), [{ t: 'caps', video: true }, { t: 'refresh' }]);
    await waitStatus(page, 'подключено');

    assert.equal(await text(page, 'номер'), '123 456 789');
    assert.equal(await text(page, 'имя'), 'Бухгалтерия');
    assert.equal(await page.evaluate(() => document.getElementById('точка').className), 'точка жива');
    const stored = await page.evaluate(() => ({
      op: sessionStorage.getItem('tandro-оператор'),
      guest: sessionStorage.getItem('tandro-гостевой'),
      hash: location.hash,
      href: location.href,
    }));
    assert.equal(stored.op, op);
    assert.equal(stored.guest, 'guest_Key-1');
    assert.equal(stored.hash, '', 'the guest key is removed from the address bar');
    assert.ok(!stored.href.includes('#'));

    assert.deepEqual(v.foreign, [], 'no request leaves the page origin');
    assert.deepEqual(v.server.requests.sort(), ['/', '/api/ice', '/style.css?v=1.58.0']);
  });

  it('a guest key survives reconnects and reloads of the tab, as does the operator id', async (t) => {
    const v = await viewer(chrome.browser, { wsPath: '/op/5550001', hash: '#x=1&k=abc123' });
    t.after(v.close);
    const { page, c, server } = v;
    assert.deepEqual(c.protocols, ['tandro-key.abc123']);
    const op = c.query.get('op');

    c.close();
    const second = await server.nth(2);
    assert.deepEqual(second.protocols, ['tandro-key.abc123']);
    assert.equal(second.query.get('op'), op);

    await page.reload();
    const third = await server.nth(3);
    assert.deepEqual(third.protocols, ['tandro-key.abc123']);
    assert.equal(third.query.get('op'), op, 'a reload keeps the operator identifier');
    assert.equal(await text(page, 'номер'), '555 000 1');
  });

  it('from the local server: no number, no name, no keys, path /ws', async (t) => {
    const v = await viewer(chrome.browser, {
      wsPath: '/ws',
      local: { 'tandro-вход': 'not json', 'tandro-имена': '{broken' },
    });
    t.after(v.close);
    assert.equal(v.c.path, '/ws');
    assert.deepEqual(v.c.protocols, []);
    assert.equal(await text(v.page, 'номер'), '');
    assert.equal(await text(v.page, 'имя'), '');
  });

  it('refusals are said in words and never retried', async (t) => {
    const cases = [
      ['busy', 'машину уже смотрит другой специалист'],
      ['чужой', 'к этой машине пускают только операторов её организации — войдите в приложении'],
      ['ключ', 'вход приложения больше не действует: войдите заново'],
    ];
    for (const [kind, words] of cases) {
      await t.test(kind, async (t) => {
        const v = await viewer(chrome.browser, { wsPath: '/op/123456789', clock: true });
        t.after(v.close);
        const { page, c } = v;
        c.sendJSON({ t: kind });
        c.close();
        await waitSocketClosed(page, 1);
        assert.equal(await status(page), words);
        await page.clock.runFor(60_000);
        assert.equal(await socketCount(page), 1, 'no reconnect after a refusal');
        assert.equal(await status(page), words);
      });
    }
  });

  it('a sign-in key no subprotocol can hold is refused in words, without a socket or a retry', async (t) => {
    const cases = [
      ['ab/cd', 'ключ входа не передать браузеру (в нём «/») — войдите заново'],
      ['abc=', 'ключ входа не передать браузеру (в нём «=») — войдите заново'],
      ['ab cd', 'ключ входа не передать браузеру (в нём пробел) — войдите заново'],
      ['ключ', 'ключ входа не передать браузеру (в нём «к») — войдите заново'],
    ];
    for (const [key, words] of cases) {
      await t.test(key, async (t) => {
        const v = await viewer(chrome.browser, { clock: true, noSocket: true, local: { 'tandro-вход': JSON.stringify({ ключ: key }) } });
        t.after(v.close);
        await waitStatus(v.page, words);
        await v.page.clock.runFor(60_000);
        assert.equal(await socketCount(v.page), 0);
        assert.equal(await status(v.page), words);
      });
    }
    // "+" is a token character: such a key goes through.
    const v = await viewer(chrome.browser, { local: { 'tandro-вход': JSON.stringify({ ключ: 'a+b.c_d-1' }) } });
    t.after(v.close);
    assert.deepEqual(v.c.protocols, ['tandro-key.a+b.c_d-1']);
  });

  it('after a refusal or after giving up on a restart, the direct connection is torn down and the special buttons disabled', async (t) => {
    const cases = [
      ['refusal', async (page, c) => {
        c.sendJSON({ t: 'busy' });
        c.close();
        await waitStatus(page, 'машину уже смотрит другой специалист');
      }],
      ['giving up', async (page, c) => {
        page.once('dialog', (d) => d.accept());
        await page.click('#reboot');
        await c.waitCount('reboot', 1);
        await page.clock.fastForward(541_000);
        c.close();
        await waitStatus(page, 'компьютер не вернулся за девять минут — подключитесь заново');
      }],
    ];
    for (const [what, end] of cases) {
      await t.test(what, async (t) => {
        const v = await viewer(chrome.browser, { clock: true });
        t.after(v.close);
        const { page, c } = v;
        await c.waitCount('rtc-offer', 1);
        c.sendBinary(picture());
        await waitPage(page, () => !document.getElementById('reboot').disabled);
        await end(page, c);
        await page.clock.runFor(60_000);
        assert.equal(await socketCount(page), 1);
        assert.equal(await page.evaluate(() => window.__pcs[0].closed), true, 'peer connection closed');
        assert.doesNotMatch(await text(page, 'stats'), /UDP/);
        assert.deepEqual(await page.evaluate(() => ['cad', 'reboot'].map((id) => document.getElementById(id).disabled)),
          [true, true]);
      });
    }
  });

  it('reconnect pauses double from 500 ms to 5000 ms and restart after an open', async (t) => {
    const v = await viewer(chrome.browser, { clock: true });
    t.after(v.close);
    const { page, server } = v;
    // From now on every attempt fails without an open.
    server.refuseUpgrades = true;
    v.c.close();
    await waitSocketClosed(page, 1);
    assert.equal(await status(page), 'связь прервалась, переподключаюсь…');

    let n = 1;
    for (const pause of [500, 1000, 2000, 4000, 5000, 5000]) {
      await page.clock.runFor(pause - 1);
      assert.equal(await socketCount(page), n, `still waiting before ${pause} ms`);
      await page.clock.runFor(1);
      assert.equal(await socketCount(page), n + 1, `reconnected after ${pause} ms`);
      n++;
      await waitSocketClosed(page, n);
      assert.equal(await status(page), 'связь прервалась, переподключаюсь…');
    }

    // An open resets the pause.
    server.refuseUpgrades = false;
    await page.clock.runFor(5000);
    n++;
    const opened = await server.nth(2);
    await waitStatus(page, 'подключено');
    opened.close();
    await waitSocketClosed(page, n);
    await page.clock.runFor(499);
    assert.equal(await socketCount(page), n);
    await page.clock.runFor(1);
    assert.equal(await socketCount(page), n + 1);
  });

  it('an error shows "ошибка соединения" before the close takes over', async (t) => {
    const v = await viewer(chrome.browser, { clock: true });
    t.after(v.close);
    const { page, server } = v;
    server.refuseUpgrades = true;
    await page.evaluate(() => {
      window.__said = [];
      new MutationObserver(() => window.__said.push(document.getElementById('status').textContent))
        .observe(document.getElementById('status'), { childList: true, characterData: true, subtree: true });
    });
    v.c.close();
    await waitSocketClosed(page, 1);
    await page.clock.runFor(500);
    await waitSocketClosed(page, 2);
    const said = await page.evaluate(() => window.__said);
    assert.deepEqual(said.slice(-2), ['ошибка соединения', 'связь прервалась, переподключаюсь…']);
  });
});

describe('session states and the code form', () => {
  it('each state record shows its text; the form appears only where a code can help', async (t) => {
    const v = await viewer(chrome.browser);
    t.after(v.close);
    const { page, c } = v;
    const formShown = () => page.evaluate(() => !document.getElementById('кодовое').hidden);
    const cases = [
      [1, 'ждём подтверждения на том компьютере…', false],
      [3, 'в подключении отказано', false],
      [6, 'слишком много попыток, подождите и обновите страницу', false],
      [2, 'ждём подтверждения на том компьютере…', false],
      [4, 'нужен код доступа', true],
    ];
    for (const [code, words, form] of cases) {
      c.sendBinary(message(rec.status(code)));
      await waitStatus(page, words);
      assert.equal(await formShown(), form, `form after state ${code}`);
    }
    assert.equal(await text(page, 'кодтекст'),
      'Введите код доступа с того компьютера — или постоянный пароль, если он задан:');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'кодполе');
    assert.equal(await page.evaluate(() => document.getElementById('точка').className), 'точка');

    // Locked out: the form goes away and is not offered again.
    c.sendBinary(message(rec.status(6)));
    await waitStatus(page, 'слишком много попыток, подождите и обновите страницу');
    assert.equal(await formShown(), false);
  });

  it('the form sends the code as typed, digit groups joined, and comes back after a wrong one', async (t) => {
    const v = await viewer(chrome.browser);
    t.after(v.close);
    const { page, c } = v;
    const submit = async (value) => {
      await page.fill('#кодполе', value);
      await page.click('#кодформа button[type=submit]');
    };

    c.sendBinary(message(rec.status(4)));
    await waitPage(page, () => !document.getElementById('кодовое').hidden);
    await submit('   ');
    assert.equal(c.of('code').length, 0, 'an empty value sends nothing');

    const cases = [
      ['123 456', '123456'],
      ['12-34-56', '123456'],
      ['  1 2 3 - 4 5 6  ', '123456'],
      [' пароль с пробелом - 1 ', 'пароль с пробелом - 1'],
      ['a1 2-3', 'a1 2-3'],
    ];
    for (const [i, [typed, sent]] of cases.entries()) {
      if (i > 0) {
        c.sendBinary(message(rec.status(5)));
        await waitStatus(page, 'не подошло');
        await waitPage(page, () => !document.getElementById('кодовое').hidden);
        assert.equal(await text(page, 'кодтекст'), 'Не подошло. Введите код доступа или постоянный пароль ещё раз:');
        assert.equal(await page.inputValue('#кодполе'), '', 'the field is cleared');
      }
      await submit(typed);
      const got = await c.waitCount('code', i + 1);
      assert.deepEqual(got[i], { t: 'code', code: sent }, `typed ${JSON.stringify(typed)}`);
      assert.equal(await page.evaluate(() => document.getElementById('кодовое').hidden), true);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'screen');
    }

    // Asked once per connection: a repeated "code needed" does not reopen it...
    c.sendBinary(message(rec.status(4)));
    await waitStatus(page, 'нужен код доступа');
    assert.equal(await page.evaluate(() => document.getElementById('кодовое').hidden), true);
    // ...but a new connection asks again.
    c.close();
    const second = await v.server.nth(2);
    await second.waitCount('refresh', 1);
    second.sendBinary(message(rec.status(4)));
    await waitPage(page, () => !document.getElementById('кодовое').hidden);
  });
});

describe('reboot wait', () => {
  it('a restart request keeps reconnecting every 3 s and greets the machine when pictures return', async (t) => {
    const v = await viewer(chrome.browser, { clock: true });
    t.after(v.close);
    const { page, c, server } = v;
    assert.equal(await page.evaluate(() => document.getElementById('reboot').disabled), true);
    c.sendBinary(picture());
    await waitPage(page, () => !document.getElementById('reboot').disabled);

    const dialogs = [];
    page.on('dialog', (d) => { dialogs.push(d.message()); d.accept(); });
    await page.click('#reboot');
    await c.waitCount('reboot', 1);
    assert.equal(await status(page), 'прошу перезагрузку…');
    assert.equal(dialogs[0], 'Перезагрузить удалённый компьютер?\n\n' +
      'Несохранённые документы на нём закроются. ' +
      'На экране у человека появится предупреждение с отсчётом 30 секунд. ' +
      'После перезагрузки подключение восстановится само.');

    // The countdown still draws on the old socket: that is not the return.
    c.sendBinary(picture());
    await waitPage(page, () => window.tandro.fulls === 2);
    assert.notEqual(await status(page), 'компьютер поднялся, подключено снова');

    // The machine goes down; the relay may refuse meanwhile.
    server.refuseUpgrades = true;
    c.sendJSON({ t: 'busy' });
    c.close();
    await waitSocketClosed(page, 1);
    assert.equal(await status(page), 'компьютер перезагружается, жду его обратно (ещё до 540 с)…');
    await page.clock.runFor(2999);
    assert.equal(await socketCount(page), 1);
    await page.clock.runFor(1);
    assert.equal(await socketCount(page), 2);
    await waitSocketClosed(page, 2);
    assert.equal(await status(page), 'компьютер перезагружается, жду его обратно (ещё до 537 с)…');

    server.refuseUpgrades = false;
    await page.clock.runFor(3000);
    const back = await server.nth(2);
    await back.waitCount('refresh', 1);
    back.sendBinary(picture());
    await waitStatus(page, 'компьютер поднялся, подключено снова');
    // The greeting is held against the next pictures for a while.
    back.sendBinary(picture());
    await waitPage(page, () => window.tandro.fulls === 4);
    assert.equal(await status(page), 'компьютер поднялся, подключено снова');
  });

  it('a restart the agent refuses shows the refusal and ends the wait', async (t) => {
    const v = await viewer(chrome.browser, { clock: true });
    t.after(v.close);
    const { page, c } = v;
    c.sendBinary(picture());
    await waitPage(page, () => !document.getElementById('reboot').disabled);
    page.once('dialog', (d) => d.accept());
    await page.click('#reboot');
    await c.waitCount('reboot', 1);

    const refusal = 'перезагрузка не запущена: нет прав на перезагрузку';
    c.sendBinary(message(rec.note(2, refusal)));
    await waitStatus(page, refusal);
    c.sendBinary(picture());
    await waitPage(page, () => window.tandro.fulls === 2);
    assert.equal(await status(page), refusal, 'the refusal stays readable');

    // A later close is an ordinary drop, not a restart.
    c.close();
    await waitSocketClosed(page, 1);
    assert.equal(await status(page), 'связь прервалась, переподключаюсь…');
    await page.clock.runFor(500);
    const again = await v.server.nth(2);
    await again.waitCount('refresh', 1);
    again.sendBinary(picture());
    await waitStatus(page, 'подключено');
  });

  it('after nine minutes without the machine the page gives up; a cancelled dialog sends nothing', async (t) => {
    const v = await viewer(chrome.browser, { clock: true });
    t.after(v.close);
    const { page, c, server } = v;
    c.sendBinary(picture());
    await waitPage(page, () => !document.getElementById('reboot').disabled);

    page.once('dialog', (d) => d.dismiss());
    await page.click('#reboot');
    page.once('dialog', (d) => d.accept());
    await page.click('#reboot');
    await c.waitCount('reboot', 1);
    assert.equal(c.of('reboot').length, 1);

    server.refuseUpgrades = true;
    c.close();
    await waitSocketClosed(page, 1);
    await page.clock.fastForward(541_000);
    await waitSocketClosed(page, 2);
    assert.equal(await status(page), 'компьютер не вернулся за девять минут — подключитесь заново');
    await page.clock.runFor(60_000);
    assert.equal(await socketCount(page), 2, 'no reconnect after giving up');
  });
});

// Who gets in on the relay road, with every real piece: tandro-relay, the
// real agent dialling it on a private Xvfb, the page the relay serves, and a
// stand-in dialog. What reaches the X server is read by the tests' own X
// client; what the person is asked is read from the stand-in's record.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { launch, openViewer, status, waitStatus, waitPage } from './lib/browser.js';
import { AGENT, RELAY, startRelay, startRoadAgent } from './lib/relay_road.js';
import { startXvfb, connectX } from './lib/x11.js';
import { until } from './lib/server.js';

const W = 1280;
const H = 800;
const HALF = W / 2;
const LEFT = [30, 140, 220];
const RIGHT = [230, 120, 20];
const near = (a, b) => a.every((v, k) => Math.abs(v - b[k]) <= 12);

// Operators' keys as the relay's key file holds them: the digest, an
// organisation, the name the person is shown. The first name carries markup
// that must reach the dialog as plain text.
const KEYS = { anna: ['key-anna', 'Анна <b>Петрова</b>'], boris: ['key-boris', 'Борис'] };
const sha256 = (s) => crypto.createHash('sha256').update(s).digest('hex');

const dialogArgs = (name) => [
  '--question', '--no-markup', '--title=Tandro — запрос подключения',
  `--text=К вашему компьютеру подключается ${name}.\n\nОн увидит ваш экран и сможет управлять мышью и клавиатурой.\n\nРазрешить подключение?`,
  '--ok-label=Разрешить', '--cancel-label=Отклонить', '--icon-name=dialog-warning',
].join('\n') + '\n---\n';

const canvasPixel = (page, x, y) => page.evaluate(([x, y]) =>
  Array.from(document.getElementById('screen').getContext('2d').getImageData(x, y, 1, 1).data.subarray(0, 3)), [x, y]);

const hasPicture = (page, ms = 15000) => waitPage(page,
  () => window.tandro.fulls > 0 && document.getElementById('screen').width > 0, null, ms);

// Types into the page's code form and sends it.
async function giveCode(page, code) {
  await page.waitForSelector('#кодовое:not([hidden])', { timeout: 10000 });
  await page.fill('#кодполе', code);
  await page.press('#кодполе', 'Enter');
}

// Where a point of the X screen is on the page.
async function onPage(page, sx, sy) {
  const b = await page.evaluate(() => {
    const r = document.getElementById('screen').getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height };
  });
  return [b.left + ((sx + 0.5) / W) * b.width, b.top + ((sy + 0.5) / H) * b.height];
}

describe('the relay road: access', { skip: (!AGENT || !RELAY) && 'TANDRO_AGENT and TANDRO_RELAY are not set (CTest sets them)' }, () => {
  let xvfb, x, win, relay, chrome, tmp;
  const agents = [];

  before(async () => {
    xvfb = await startXvfb(`${W}x${H}x24`);
    x = await connectX(xvfb.display);
    win = await x.window(0, 0, W, H);
    x.fill(win, 0, 0, HALF, H, LEFT);
    x.fill(win, HALF, 0, HALF, H, RIGHT);
    x.focus(win);
    await x.sync();
    tmp = fs.mkdtempSync(path.join(process.env.TMPDIR || '/tmp', 'tandro-keys-'));
    const keys = path.join(tmp, 'keys');
    fs.writeFileSync(keys, Object.values(KEYS).map(([k, name]) => `${sha256(k)} acme ${name}\n`).join(''));
    relay = await startRelay({ args: ['--keys', keys] });
    chrome = await launch();
  });

  after(async () => {
    if (chrome) await chrome.close();
    for (const a of agents) await a.stop();
    if (relay) await relay.stop();
    if (x) await x.close();
    if (xvfb) await xvfb.stop();
    if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
  });

  // One agent per test (its code, password and locks are its own); a failure
  // carries the tail of what it and the relay printed.
  async function agentFor(t, options) {
    const a = await startRoadAgent(xvfb.display, relay.agentUrl, options);
    agents.push(a);
    t.after(async () => { agents.splice(agents.indexOf(a), 1); await a.stop(); });
    await a.waitLog('[link] на связи с посредником');
    return a;
  }
  const logged = (fn) => async (t) => {
    const state = {};
    try {
      await fn(t, state);
    } catch (e) {
      const a = state.agent;
      if (a) e.message += `\n--- agent ---\n${a.out.slice(-3000)}\n${a.err.slice(-3000)}`;
      e.message += `\n--- relay ---\n${relay.out.slice(-2000)}\n${relay.err.slice(-2000)}`;
      throw e;
    }
  };
  async function open(t, who, options = {}) {
    const v = await openViewer(chrome.browser, relay.pageUrl(), { hash: `#k=${KEYS[who][0]}`, ...options });
    t.after(() => v.context.close().catch(() => {}));
    return v;
  }

  it('code, wrong code, the dialog as the person reads it, allow: picture and input reach X; refusal', logged(async (t, s) => {
    const a = s.agent = await agentFor(t, { answer: 'hold' });
    const { page } = await open(t, 'anna');
    await waitStatus(page, 'нужен код доступа', 15000);
    assert.equal(await page.evaluate(() => document.getElementById('screen').width), 0, 'no picture before the code');

    await giveCode(page, a.code === '000000' ? '111111' : '000000');
    await waitStatus(page, 'не подошло', 10000);
    assert.equal(a.calls(), '', 'a wrong code asks nobody');

    // The right code, dictated in groups, opens the dialog; the page waits.
    await giveCode(page, `${a.code.slice(0, 3)} ${a.code.slice(3)}`);
    await waitStatus(page, 'ждём подтверждения на том компьютере…', 10000);
    await until(() => a.calls() !== '', 'the dialog', 10000);
    assert.equal(a.calls(), dialogArgs('Анна <b>Петрова</b>'));
    assert.equal(await page.evaluate(() => window.tandro.fulls), 0, 'no picture while the person decides');

    a.answer('allow');
    await hasPicture(page);
    await waitStatus(page, 'подключено', 10000);
    assert.ok(near(await canvasPixel(page, 100, 100), LEFT) && near(await canvasPixel(page, W - 100, H - 100), RIGHT));

    // Pointer and keys from the page reach the X server.
    x.events.length = 0;
    const [px, py] = await onPage(page, 300, 200);
    await page.mouse.click(px, py);
    await until(async () => x.events.some((e) => e.type === 'ButtonRelease'), 'the click on X', 10000);
    const press = x.events.find((e) => e.type === 'ButtonPress');
    assert.deepEqual([press.detail, press.rootX, press.rootY], [1, 300, 200]);
    await page.keyboard.type('ok1');
    await until(async () => (await x.typed()) === 'ok1', 'the typed text on X', 10000);

    // A second tab that the person refuses: told so, and nothing it sends reaches X.
    a.answer('refuse');
    const other = await open(t, 'boris');
    await giveCode(other.page, a.code);
    await waitStatus(other.page, 'в подключении отказано', 10000);
    assert.ok(a.calls().endsWith(dialogArgs('Борис')));
    x.events.length = 0;
    await other.page.mouse.click(50, 300);
    await other.page.keyboard.type('zz');
    await page.keyboard.type('2');
    await until(async () => (await x.typed()) === '2', 'the open session\'s key', 10000);
    assert.deepEqual(x.events.filter((e) => e.type.startsWith('Button')), [], 'the refused operator\'s click');
    assert.equal(await other.page.evaluate(() => window.tandro.fulls), 0);
  }));

  it('permanent password: no dialog; four wrong ones lock with state 6', logged(async (t, s) => {
    const a = s.agent = await agentFor(t, { password: 'Correct-Horse-9', answer: 'refuse' });
    const { page } = await open(t, 'anna');
    await giveCode(page, 'Correct-Horse-9');
    await hasPicture(page);
    assert.equal(a.calls(), '', 'the password asks nobody');
    await a.waitLog('[link] принят постоянный пароль, подключение без подтверждения');

    const other = await open(t, 'boris');
    for (let i = 1; i <= 3; i++) {
      await giveCode(other.page, 'wrong-' + i);
      await waitStatus(other.page, 'не подошло', 10000);
      await other.page.evaluate(() => { document.getElementById('status').textContent = ''; });
    }
    await giveCode(other.page, 'wrong-4');
    await waitStatus(other.page, 'слишком много попыток, подождите и обновите страницу', 10000);
    assert.equal(await other.page.isHidden('#кодовое'), true, 'no form while locked');
    // While locked even the right password is refused.
    await other.page.evaluate(() => window.__sockets.at(-1).ws.send(JSON.stringify({ t: 'code', code: 'Correct-Horse-9' })));
    await a.waitLog('[link] попытки закрыты ещё на');
    assert.equal(await other.page.evaluate(() => window.tandro.fulls), 0);
    assert.equal(a.calls(), '');
    // The lock does not touch the open session.
    await page.keyboard.type('p');
    await until(async () => (await x.typed()).endsWith('p'), 'the open session\'s key', 10000);
  }));

  it('a reload within a minute comes back without a code; two operators, one leaving disturbs the other in no way', logged(async (t, s) => {
    const a = s.agent = await agentFor(t, { answer: 'allow' });
    const first = await open(t, 'anna');
    await giveCode(first.page, a.code);
    await hasPicture(first.page);
    const second = await open(t, 'boris');
    await giveCode(second.page, a.code);
    await hasPicture(second.page);
    assert.equal(a.calls().split('---\n').length - 1, 2, 'one dialog each');

    // Each has a session of its own: both see a change on the X screen.
    x.fill(win, 0, 0, 200, 200, [250, 250, 250]);
    await x.sync();
    for (const v of [first, second]) {
      await until(async () => near(await canvasPixel(v.page, 100, 100), [250, 250, 250]), 'the change on a page', 10000);
    }

    // The first reloads: back without a code or a dialog.
    await first.page.reload();
    await hasPicture(first.page);
    assert.equal(await first.page.isHidden('#кодовое'), true);
    await a.waitLog('[link] тот же оператор вернулся, код не спрашиваю');
    assert.equal(a.calls().split('---\n').length - 1, 2, 'no dialog on return');

    // The second leaves; the first keeps its picture and input.
    await second.context.close();
    await a.waitLog('[link] оператор ушёл');
    x.fill(win, 0, 0, 200, 200, LEFT);
    await x.sync();
    await until(async () => near(await canvasPixel(first.page, 100, 100), LEFT), 'the first page after the second left', 10000);
    x.events.length = 0;
    await first.page.locator('#screen').focus();
    await first.page.keyboard.type('r');
    await until(async () => (await x.typed()) === 'r', 'the first page\'s key', 10000);

    // A new tab of the same person (another op id) needs the code again.
    const third = await open(t, 'boris');
    await waitStatus(third.page, 'нужен код доступа', 15000);
    assert.equal(await status(first.page), 'подключено');
  }));

  it('the relay restarts: the agent dials again, the page comes back', logged(async (t, s) => {
    const a = s.agent = await agentFor(t, { answer: 'allow' });
    const { page } = await open(t, 'anna');
    await giveCode(page, a.code);
    await hasPicture(page);
    const port = relay.port;
    const args = relay.process.spawnargs.slice(3);
    await relay.stop();
    await a.waitLog('[link] посредник закрыл связь, переподключаюсь', 10000);
    await waitPage(page, () => document.getElementById('status').textContent !== 'подключено', null, 10000);
    relay = await startRelay({ port, args });
    await until(() => (a.out.match(/\[link\] на связи с посредником/g) || []).length >= 2, 'the agent to dial again', 40000);
    // The same tab comes back: let in again at once, or asked for the code.
    await waitPage(page, () => window.tandro.fulls > 1 || !document.getElementById('кодовое').hidden, null, 30000);
    if (await page.isVisible('#кодовое')) await giveCode(page, a.code);
    await waitPage(page, () => window.tandro.fulls > 1, null, 15000);
    await waitStatus(page, 'подключено', 10000);
  }));

  it('a relay that stops answering without closing is left, and dialled again', logged(async (t, s) => {
    const a = s.agent = await agentFor(t, { answer: 'allow' });
    const { page } = await open(t, 'anna');
    await giveCode(page, a.code);
    await hasPicture(page);
    const dials = () => (a.out.match(/\[link\] на связи с посредником/g) || []).length;
    const left = () => (a.out + a.err).split('\n').filter((l) =>
      l.includes('[link] посредник закрыл связь') || l.includes('[link] не дозвонился')).length;
    const before = { dials: dials(), left: left() };
    const stopped = Date.now();
    relay.kill('SIGSTOP');
    try {
      await until(() => left() > before.left, 'the agent to leave the silent relay', 100000);
      t.diagnostic(`the agent left the silent relay after ${Math.round((Date.now() - stopped) / 1000)} s`);
    } finally {
      relay.kill('SIGCONT');
    }
    await until(() => dials() > before.dials, 'the agent to dial again', 40000);
    await waitPage(page, () => window.tandro.fulls > 1 || !document.getElementById('кодовое').hidden, null, 30000);
    assert.ok(a.pid() > 0, 'the agent still runs');
  }));
});

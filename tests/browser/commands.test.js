// What the operator sends: pointer, wheel and keys, the hosting application's
// hooks, the clipboard both ways and files both ways.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { launch, status, counters, waitStatus, waitPage, waitSocketClosed } from './lib/browser.js';
import { viewer } from './lib/session.js';
import { until } from './lib/server.js';
import { rec, message, png } from './lib/records.js';

let chrome;
before(async () => { chrome = await launch(); });
after(async () => { await chrome.close(); });

const GREY = [90, 90, 90];
const INPUT = new Set(['move', 'down', 'up', 'wheel', 'key', 'text']);
const inputs = (c) => c.texts.filter((m) => m && INPUT.has(m.t));

// Sends records and waits until the page has walked them: a version record
// behind them is walked only when the chain has finished them.
const MARKER = message(rec.version('1.58.0'));
async function apply(page, c, ...records) {
  const seen = await page.evaluate(() => window.tandro.bytes);
  const msg = message(...records);
  if (records.length) c.sendBinary(msg);
  c.sendBinary(MARKER);
  await waitPage(page, (n) => window.tandro.bytes >= n, seen + msg.length + MARKER.length);
}

// A connected page showing a 400 × 200 picture.
async function connected(options) {
  const v = await viewer(chrome.browser, options);
  v.c.sendBinary(message(rec.full(400, 200, png(400, 200, GREY))));
  await waitPage(v.page, () => window.tandro.fulls === 1);
  return v;
}

describe('pointer and keyboard', () => {
  it('mouse positions travel as fractions of the shown picture, buttons by name, moves coalesced', async (t) => {
    const v = await connected();
    t.after(v.close);
    const { page, c } = v;
    const box = await page.locator('#screen').boundingBox();
    const at = (fx, fy) => [box.x + box.width * fx, box.y + box.height * fy];

    await page.mouse.move(...at(0.1, 0.1));
    await page.mouse.move(...at(0.2, 0.2));
    await page.mouse.move(...at(0.25, 0.5));
    // Fractions of the displayed box, up to the sub-pixel rounding of the mouse.
    const near = (m) => ({ ...m, x: Math.round(m.x * 100) / 100, y: Math.round(m.y * 100) / 100 });
    const moves = await until(() => {
      const m = c.of('move').map(near);
      return m.length && m[m.length - 1].x === 0.25 && m;
    }, 'the last move');
    assert.ok(moves.length <= 3);
    assert.equal(moves[moves.length - 1].y, 0.5);

    await page.mouse.down({ button: 'right' });
    await page.mouse.up({ button: 'right' });
    await page.mouse.down({ button: 'middle' });
    await page.mouse.up({ button: 'middle' });
    await page.mouse.down();
    await page.mouse.up();
    await page.mouse.wheel(0, 100);
    await until(() => c.of('wheel').length === 1, 'wheel');
    const events = inputs(c).filter((m) => m.t !== 'move').map(near);
    assert.deepEqual(events, [
      { t: 'down', btn: 'right', x: 0.25, y: 0.5 },
      { t: 'up', btn: 'right', x: 0.25, y: 0.5 },
      { t: 'down', btn: 'middle', x: 0.25, y: 0.5 },
      { t: 'up', btn: 'middle', x: 0.25, y: 0.5 },
      { t: 'down', btn: 'left', x: 0.25, y: 0.5 },
      { t: 'up', btn: 'left', x: 0.25, y: 0.5 },
      { t: 'wheel', dy: 100, x: 0.25, y: 0.5 },
    ]);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'screen', 'a click gives the canvas focus');
    assert.equal(await page.evaluate(() => window.scrollY), 0, 'the wheel does not scroll the page');
  });

  it('moves are coalesced to the last position once per 40 ms; the wheel sends whole lines', async (t) => {
    const v = await connected({ clock: true });
    t.after(v.close);
    const { page, c } = v;
    const box = await page.locator('#screen').boundingBox();
    await page.clock.runFor(40);
    for (let i = 1; i <= 10; i++) await page.mouse.move(box.x + box.width * i / 20, box.y + box.height / 2);
    assert.equal(c.of('move').length, 0, 'nothing before the tick');
    await page.clock.runFor(40);
    const moves = await c.waitCount('move', 1);
    await page.clock.runFor(200);
    assert.equal(c.of('move').length, 1, 'ten moves, one message');
    assert.equal(Math.round(moves[0].x * 100), 50);

    // The agent turns dy into lines as trunc(-3 × dy / 100), at most nine a
    // message. Small touchpad steps add up; a mouse notch stays one event.
    const lines = (ws) => ws.reduce((n, m) => n + Math.trunc(-3 * Math.max(-3, Math.min(3, m.dy / 100))), 0);
    const wheel = (dy, mode) => page.evaluate(([dy, mode, x, y]) => {
      document.getElementById('screen').dispatchEvent(new WheelEvent('wheel',
        { deltaY: dy, deltaMode: mode, clientX: x, clientY: y, bubbles: true, cancelable: true }));
    }, [dy, mode, box.x + box.width / 2, box.y + box.height / 2]);
    const cases = [
      ['ten touchpad steps of 10 px', Array(10).fill([10, 0]), -3],
      ['four steps of -25 px', Array(4).fill([-25, 0]), 3],
      ['one step of 3 lines', [[3, 1]], -3],
      ['a notch of 100 px', [[100, 0]], -3, 1],
    ];
    for (const [what, steps, want, count] of cases) {
      await page.clock.runFor(1000);
      const before = c.of('wheel').length;
      for (const [dy, mode] of steps) {
        await wheel(dy, mode);
        await page.clock.runFor(8);
      }
      await page.clock.runFor(100);
      await page.waitForTimeout(50);
      const sent = c.of('wheel').slice(before);
      assert.equal(lines(sent), want, `${what}: ${JSON.stringify(sent)}`);
      if (count) assert.equal(sent.length, count, `${what}: ${count} message`);
    }
    assert.equal(c.of('wheel').at(-1).dy, 100, 'a notch goes as it came');
  });

  it('mouse moves over a zero-sized canvas send nothing', async (t) => {
    const v = await viewer(chrome.browser);
    t.after(v.close);
    const { page, c } = v;
    await page.evaluate(() => {
      const s = document.getElementById('screen');
      for (const [x, y] of [[0, 0], [5, 5]]) {
        s.dispatchEvent(new MouseEvent('mousemove', { clientX: x, clientY: y, bubbles: true }));
      }
    });
    await page.waitForTimeout(200);
    assert.equal(c.of('move').length, 0);
  });

  it('printable keys go as text, everything else as key codes; blur releases the modifiers', async (t) => {
    const v = await connected();
    t.after(v.close);
    const { page, c } = v;
    await page.click('#screen');
    const from = () => inputs(c).filter((m) => m.t === 'key' || m.t === 'text');
    const cases = [
      ['a', [{ t: 'text', s: 'a' }]],
      ['Control+c', [
        { t: 'key', code: 'ControlLeft', down: true }, { t: 'key', code: 'KeyC', down: true },
        { t: 'key', code: 'KeyC', down: false }, { t: 'key', code: 'ControlLeft', down: false }]],
      ['Shift+A', [
        { t: 'key', code: 'ShiftLeft', down: true }, { t: 'text', s: 'A' },
        { t: 'key', code: 'ShiftLeft', down: false }]],
      ['Enter', [{ t: 'key', code: 'Enter', down: true }, { t: 'key', code: 'Enter', down: false }]],
    ];
    for (const [keys, expected] of cases) {
      const before = from().length;
      await page.keyboard.press(keys);
      const got = await until(() => from().length >= before + expected.length && from().slice(before), keys);
      await page.waitForTimeout(50);
      assert.deepEqual(from().slice(before), expected, keys);
      assert.deepEqual(got.slice(0, expected.length), expected);
    }

    // Layouts the test keyboard lacks: a Cyrillic letter is text; a character
    // outside the basic plane is two code units and goes by its key code.
    let before = from().length;
    await page.evaluate(() => {
      const s = document.getElementById('screen');
      for (const [key, code] of [['ф', 'KeyA'], ['😀', 'KeyE']]) {
        s.dispatchEvent(new KeyboardEvent('keydown', { key, code, bubbles: true, cancelable: true }));
        s.dispatchEvent(new KeyboardEvent('keyup', { key, code, bubbles: true, cancelable: true }));
      }
    });
    await until(() => from().length >= before + 3, 'synthetic keys');
    assert.deepEqual(from().slice(before), [
      { t: 'text', s: 'ф' },
      { t: 'key', code: 'KeyE', down: true }, { t: 'key', code: 'KeyE', down: false }]);

    // Ctrl released before the letter: the letter pressed as a key is still released.
    before = from().length;
    await page.keyboard.down('Control');
    await page.keyboard.down('a');
    await page.keyboard.up('Control');
    await page.keyboard.up('a');
    await until(() => from().length >= before + 4, 'ctrl+a');
    assert.deepEqual(from().slice(before), [
      { t: 'key', code: 'ControlLeft', down: true }, { t: 'key', code: 'KeyA', down: true },
      { t: 'key', code: 'ControlLeft', down: false }, { t: 'key', code: 'KeyA', down: false }]);

    // Alt held while the operator clicks away from the picture.
    before = from().length;
    await page.keyboard.down('Alt');
    await page.click('#bar', { position: { x: 600, y: 5 } });
    await until(() => from().length >= before + 5, 'release on blur');
    assert.deepEqual(from().slice(before), [
      { t: 'key', code: 'AltLeft', down: true },
      { t: 'key', code: 'ShiftLeft', down: false }, { t: 'key', code: 'ControlLeft', down: false },
      { t: 'key', code: 'AltLeft', down: false }, { t: 'key', code: 'MetaLeft', down: false }]);
    await page.keyboard.up('Alt');
  });

  it('a button pressed on the picture is released over the bar or on blur, with every key still held', async (t) => {
    const v = await connected();
    t.after(v.close);
    const { page, c } = v;
    const box = await page.locator('#screen').boundingBox();
    const after = (n) => inputs(c).slice(n).filter((m) => m.t !== 'move')
      .map((m) => (m.t === 'key' ? [m.code, m.down] : [m.t, m.btn, Math.round(m.x * 100), Math.round(m.y * 100)]));

    // Drag from the picture onto the bar and let go there.
    await page.mouse.move(box.x + box.width * 0.25, box.y + box.height * 0.5);
    let n = inputs(c).length;
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.5, 5, { steps: 4 });
    await page.mouse.up();
    await until(() => c.of('up').length === 1, 'the release over the bar');
    assert.deepEqual(after(n), [['down', 'left', 25, 50], ['up', 'left', 50, 0]], 'released at the picture edge');

    // Held keys of any kind and a held button, then the picture loses focus.
    await page.click('#screen', { position: { x: box.width * 0.75, y: box.height * 0.25 } });
    await page.keyboard.down('AltRight');
    await page.keyboard.down('ShiftRight');
    await page.keyboard.down('ArrowLeft');
    await until(() => c.of('key').some((k) => k.code === 'ArrowLeft' && k.down), 'the held keys');
    n = inputs(c).length;
    await page.mouse.down({ button: 'right' });
    await page.evaluate(() => document.getElementById('screen').blur());
    await until(() => c.of('up').length === 3 && inputs(c).length >= n + 9, 'the releases on blur');
    assert.deepEqual(after(n), [
      ['down', 'right', 75, 25],
      ['up', 'right', 75, 25],
      ['ShiftLeft', false], ['ControlLeft', false], ['AltLeft', false], ['MetaLeft', false],
      ['AltRight', false], ['ShiftRight', false], ['ArrowLeft', false],
    ]);
    await page.mouse.up({ button: 'right' });
    for (const k of ['ArrowLeft', 'ShiftRight', 'AltRight']) await page.keyboard.up(k);
  });

  it('the hosting application: combinations, focus messages, its hint; fetching by path', async (t) => {
    const v = await connected({
      beforeLoad: (page) => page.addInitScript(() => {
        window.__tandro_приложение = true;
        window.__posted = [];
        window.chrome = window.chrome || {};
        window.chrome.webview = { postMessage: (m) => window.__posted.push(m) };
      }),
    });
    t.after(v.close);
    const { page, c } = v;
    assert.equal(await page.evaluate(() => document.getElementById('подсказка').textContent),
      'клик по картинке — захват клавиатуры, Win и Alt+Tab уходят туда');

    await page.evaluate(() => window.__tandroСочетание(['ControlLeft', 'AltLeft', 'Delete']));
    await until(() => c.of('key').length === 6, 'combination');
    assert.deepEqual(c.of('key').map((k) => [k.code, k.down]), [
      ['ControlLeft', true], ['AltLeft', true], ['Delete', true],
      ['Delete', false], ['AltLeft', false], ['ControlLeft', false]]);

    await page.click('#screen');
    await page.click('#bar', { position: { x: 600, y: 5 } });
    assert.deepEqual(await page.evaluate(() => window.__posted), ['захват:1', 'захват:0']);

    await page.evaluate(() => window.забрать('/home/anna/Документы/отчёт.pdf'));  // nothing comes back
    await c.waitCount('file-get', 1);
    assert.deepEqual(c.of('file-get'), [{ t: 'file-get', path: '/home/anna/Документы/отчёт.pdf' }]);
  });
});

describe('clipboard', () => {
  const hint = (page) => page.evaluate(() => {
    const h = document.querySelector('.буфер-подсказка');
    return h && { hidden: h.hidden, text: h.firstChild.textContent, button: h.querySelector('button')?.textContent ?? null };
  });

  it('a machine clipboard the page may not write is shown in the hint with a copy button, and not sent back', async (t) => {
    const v = await connected();
    t.after(v.close);
    const { page, c } = v;
    const long = 'Строка  первая\n\tвторая   ' + 'x'.repeat(80);
    c.sendBinary(message(rec.clipboard(long)));
    await waitPage(page, () => document.querySelector('.буфер-подсказка'));
    const short = ('Строка первая вторая ' + 'x'.repeat(80)).slice(0, 60) + '…';
    assert.deepEqual(await hint(page), { hidden: false, text: 'Клиент скопировал: ' + short, button: 'Скопировать' });
    await page.click('.буфер-подсказка button');
    await waitPage(page, () => document.querySelector('.буфер-подсказка button').textContent !== 'Скопировать');
    assert.equal((await hint(page)).button, 'не дал браузер');

    // The paste road: the machine's own text is not sent back; a new one once.
    const paste = (s) => page.evaluate((s) => {
      const dt = new DataTransfer();
      dt.setData('text/plain', s);
      window.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt }));
    }, s);
    await paste(long);
    await paste('новый текст');
    await paste('новый текст');
    await paste('');
    await c.waitCount('clipboard', 1);
    await page.waitForTimeout(100);
    assert.deepEqual(c.of('clipboard'), [{ t: 'clipboard', s: 'новый текст' }]);
  });

  it('Ctrl+V sends the operator clipboard first, then the keys that paste it', async (t) => {
    // Writing only: the quiet reading cannot send it, the paste road must.
    const v = await connected({ permissions: ['clipboard-write'] });
    t.after(v.close);
    const { page, c } = v;
    await page.bringToFront();
    await page.click('#screen');
    await page.evaluate(() => navigator.clipboard.writeText('текст оператора'));
    await page.waitForTimeout(1700);
    assert.equal(c.of('clipboard').length, 0, 'not readable quietly');
    const n = c.texts.length;
    await page.keyboard.press('Control+v');
    await until(() => c.texts.slice(n).filter((m) => m.t === 'key').length === 4, 'the chord');
    await page.waitForTimeout(100);
    assert.deepEqual(c.texts.slice(n).filter((m) => m.t === 'key' || m.t === 'clipboard')
      .map((m) => (m.t === 'key' ? [m.code, m.down] : m.s)), [
      ['ControlLeft', true], 'текст оператора', ['KeyV', true], ['KeyV', false], ['ControlLeft', false]]);

    // The same text again sends only the keys.
    const m = c.texts.length;
    await page.keyboard.press('Control+v');
    await until(() => c.texts.slice(m).filter((x) => x.t === 'key').length === 4, 'the second chord');
    assert.equal(c.of('clipboard').length, 1);
    // The browser's clipboard outlives the context: leave it empty.
    await page.evaluate(() => navigator.clipboard.writeText(''));
  });

  it('with clipboard permission the text lands in the operator clipboard and the hint says so', async (t) => {
    const v = await connected({ permissions: ['clipboard-read', 'clipboard-write'] });
    t.after(v.close);
    const { page, c } = v;
    await page.bringToFront();
    await page.click('#screen');
    c.sendBinary(message(rec.clipboard('пароль от Wi-Fi: 12345')));
    await waitPage(page, () => document.querySelector('.буфер-подсказка'));
    assert.deepEqual(await hint(page), { hidden: false, text: 'Буфер клиента у вас: пароль от Wi-Fi: 12345', button: null });
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'пароль от Wi-Fi: 12345');
    // The quiet reading sees the same text and sends nothing back.
    await page.waitForTimeout(1700);
    assert.equal(c.of('clipboard').length, 0);
    await page.evaluate(() => navigator.clipboard.writeText('с этой стороны'));
    await c.waitCount('clipboard', 1, 4000);
    assert.deepEqual(c.of('clipboard'), [{ t: 'clipboard', s: 'с этой стороны' }]);
  });
});

describe('files', () => {
  it('a fetched file is saved under its name; pieces without a begin are ignored; failures are said', async (t) => {
    const v = await connected();
    t.after(v.close);
    const { page, c } = v;
    const body = Buffer.from(Array.from({ length: 70000 }, (_, i) => (i * 31) & 255));

    c.sendBinary(message(rec.file(1, Buffer.from('stray piece'))));
    const download = page.waitForEvent('download');
    await page.evaluate(() => window.забрать('/home/anna/отчёт за май.pdf'));
    c.sendBinary(message(rec.file(0, 'отчёт за май.pdf')));
    await waitStatus(page, 'забираю отчёт за май.pdf…');
    c.sendBinary(message(rec.file(1, body.subarray(0, 65536))));
    await waitStatus(page, 'забираю отчёт за май.pdf — 64 КБ');
    c.sendBinary(message(rec.file(1, body.subarray(65536)), rec.file(2, '')));
    const d = await download;
    assert.equal(d.suggestedFilename(), 'отчёт за май.pdf');
    assert.deepEqual(fs.readFileSync(await d.path()), body);
    await waitStatus(page, 'файл отчёт за май.pdf сохранён');

    // A fetch that fails half way.
    await page.evaluate(() => window.забрать('/home/anna/второй.txt'));
    c.sendBinary(message(rec.file(0, 'второй.txt'), rec.file(1, Buffer.from('половина'))));
    await waitStatus(page, 'забираю второй.txt — 0 КБ');
    c.sendBinary(message(rec.file(3, 'оборвалось: ошибка чтения')));
    await waitStatus(page, 'файл не забрать: оборвалось: ошибка чтения');
    // An end after the failure saves nothing.
    let saved = false;
    page.on('download', () => { saved = true; });
    c.sendBinary(message(rec.file(2, '')));
    await apply(page, c);
    await page.waitForTimeout(200);
    assert.equal(saved, false);
  });

  it('a file nobody asked for, under another name, too late or across a new socket is not saved', async (t) => {
    const v = await connected({ clock: true });
    t.after(v.close);
    const { page, c, server, logs } = v;
    let saved = [];
    page.on('download', (d) => saved.push(d.suggestedFilename()));
    const ask = (path) => page.evaluate((p) => window.забрать(p), path);
    const whole = (name) => [rec.file(0, name), rec.file(1, Buffer.from('MZ')), rec.file(2, '')];

    const cases = [
      ['not asked', null, 0, 'счёт.pdf.exe'],
      ['asked for another name', '/home/anna/счёт.pdf', 0, 'счёт.pdf.exe'],
      ['asked 60 s ago', '/home/anna/счёт.pdf.exe', 60_000, 'счёт.pdf.exe'],
    ];
    for (const [what, path, wait, name] of cases) {
      if (path) await ask(path);
      await page.clock.runFor(wait);
      await apply(page, c, ...whole(name));
      assert.deepEqual(saved, [], what);
    }
    assert.equal(logs.filter((l) => l.startsWith('[файлы] файл не просили, не принят:')).length, 3);
    assert.equal(await status(page), 'подключено', 'nothing said about them');

    // Asked: saved once; the same answer again is not.
    await ask('/home/anna/счёт.pdf');
    await apply(page, c, ...whole('счёт.pdf'), ...whole('счёт.pdf'));
    await until(() => saved.length === 1, 'the asked file');
    await page.waitForTimeout(100);
    assert.deepEqual(saved, ['счёт.pdf']);

    // A fetch cut by the socket does not continue on the next one.
    await ask('/tmp/журнал.log');
    await apply(page, c, rec.file(0, 'журнал.log'), rec.file(1, Buffer.from('начало ')));
    c.close();
    await waitSocketClosed(page, 1);
    await page.clock.runFor(500);
    const again = await server.nth(2);
    await again.waitCount('refresh', 1);
    await apply(page, again, rec.full(8, 8, png(8, 8, GREY)), rec.file(1, Buffer.from('чужое')), rec.file(2, ''));
    await page.waitForTimeout(100);
    assert.deepEqual(saved, ['счёт.pdf']);
    });

  it('an end that names a different byte count than arrived saves nothing and says so', async (t) => {
    const v = await connected();
    t.after(v.close);
    const { page, c } = v;
    const size = (n) => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(n)); return b; };
    let saved = 0;
    page.on('download', () => { saved += 1; });

    const ask = (path) => page.evaluate((p) => window.забрать(p), path);
    await ask('/tmp/короткий.bin');
    c.sendBinary(message(rec.file(0, 'короткий.bin')));
    c.sendBinary(message(rec.file(1, Buffer.alloc(1000, 7)), rec.file(2, size(5000))));
    await waitStatus(page, 'файл не забрать: пришло 1000 байт из 5000');
    await ask('/tmp/длинный.bin');
    c.sendBinary(message(rec.file(0, 'длинный.bin'), rec.file(1, Buffer.alloc(10, 1)), rec.file(2, size(9))));
    await waitStatus(page, 'файл не забрать: пришло 10 байт из 9');
    await page.waitForTimeout(200);
    assert.equal(saved, 0);

    await ask('/tmp/ровно.bin');
    const download = page.waitForEvent('download');
    c.sendBinary(message(rec.file(0, 'ровно.bin'), rec.file(1, Buffer.alloc(70000, 3)), rec.file(2, size(70000))));
    const d = await download;
    assert.equal(fs.readFileSync(await d.path()).length, 70000);
    await waitStatus(page, 'файл ровно.bin сохранён');
  });

  it('a file goes in chunks of 131072 bytes between begin and end; an empty file sends no chunk', async (t) => {
    const v = await connected();
    t.after(v.close);
    const { page, c } = v;
    const data = Buffer.from(Array.from({ length: 300000 }, (_, i) => (i * 7 + (i >> 8)) & 255));
    await page.setInputFiles('#file', { name: 'снимок.bin', mimeType: 'application/octet-stream', buffer: data });
    await c.waitCount('file-end', 1);
    const file = c.texts.filter((m) => m.t && m.t.startsWith('file-'));
    assert.deepEqual(file[0], { t: 'file-begin', name: 'снимок.bin', size: 300000 });
    const chunks = file.slice(1, -1).map((m) => Buffer.from(m.data, 'base64'));
    assert.deepEqual(file.slice(1, -1).map((m) => m.t), ['file-chunk', 'file-chunk', 'file-chunk']);
    assert.deepEqual(chunks.map((b) => b.length), [131072, 131072, 37856]);
    assert.deepEqual(Buffer.concat(chunks), data);
    assert.deepEqual(file[file.length - 1], { t: 'file-end' });
    assert.equal(await status(page), 'отправляю снимок.bin: 100%');
    assert.equal(await page.evaluate(() => document.getElementById('file').value), '', 'the input is reset');

    c.texts.length = 0;
    await page.setInputFiles('#file', { name: 'пусто.txt', mimeType: 'text/plain', buffer: Buffer.alloc(0) });
    await c.waitCount('file-end', 1);
    assert.deepEqual(c.texts.filter((m) => m.t && m.t.startsWith('file-')),
      [{ t: 'file-begin', name: 'пусто.txt', size: 0 }, { t: 'file-end' }]);

    // A dropped file goes the same way.
    c.texts.length = 0;
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(['привет'], 'брошен.txt'));
      document.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
      window.__dropClass = document.body.classList.contains('drop');
      document.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    await c.waitCount('file-end', 1);
    assert.equal(await page.evaluate(() => window.__dropClass), true);
    assert.equal(await page.evaluate(() => document.body.classList.contains('drop')), false);
    const dropped = c.texts.filter((m) => m.t && m.t.startsWith('file-'));
    assert.equal(dropped[0].name, 'брошен.txt');
    assert.equal(Buffer.from(dropped[1].data, 'base64').toString(), 'привет');
  });

  it('a file over 200 MiB is refused before anything is sent; a broken socket fails the transfer', async (t) => {
    const v = await connected();
    t.after(v.close);
    const { page, c, logs } = v;
    await page.evaluate(() => {
      const mb = new Uint8Array(1024 * 1024);
      const parts = Array.from({ length: 200 }, () => mb);
      parts.push(new Uint8Array(1));
      const dt = new DataTransfer();
      dt.items.add(new File(parts, 'огромный.iso'));
      document.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    await waitStatus(page, 'файл слишком большой');
    assert.equal(c.texts.filter((m) => m.t && m.t.startsWith('file-')).length, 0);

    // A slice that cannot be read fails the transfer with a cancel.
    await page.evaluate(() => {
      const slice = window.__slice = Blob.prototype.slice;
      Blob.prototype.slice = function (...a) {
        const b = slice.apply(this, a);
        if (a[0] > 0) b.arrayBuffer = () => Promise.reject(new Error('файл исчез'));
        return b;
      };
    });
    await page.setInputFiles('#file', { name: 'исчезнет.bin', mimeType: 'application/octet-stream',
      buffer: Buffer.alloc(300000, 2) });
    await c.waitCount('file-cancel', 1);
    assert.deepEqual(c.texts.filter((m) => m.t && m.t.startsWith('file-')).map((m) => m.t),
      ['file-begin', 'file-chunk', 'file-cancel']);
    await waitStatus(page, 'передача не удалась: файл исчез');
    await page.evaluate(() => { Blob.prototype.slice = window.__slice; });

    // The socket dies as soon as the transfer begins: the cancel has no road.
    await page.evaluate(() => {
      window.__said = [];
      new MutationObserver(() => window.__said.push(document.getElementById('status').textContent))
        .observe(document.getElementById('status'), { childList: true, characterData: true, subtree: true });
    });
    // The page's socket closes right after the first chunk left.
    await page.evaluate(() => {
      const ws = window.__sockets.at(-1).ws;
      const send = ws.send.bind(ws);
      ws.send = (d) => { send(d); if (String(d).includes('"file-chunk"')) ws.close(); };
    });
    await page.setInputFiles('#file', { name: 'большой.bin', mimeType: 'application/octet-stream',
      buffer: Buffer.alloc(4 * 1024 * 1024, 1) });
    await waitPage(page, () => window.__said.includes('передача не удалась: связь оборвалась'), null, 20000);
    assert.ok(logs.some((l) => l.startsWith('передача не удалась:') && l.includes('связь оборвалась')));
    assert.equal(c.of('file-end').length, 0);
    await until(() => c.closed, 'the closed socket');
    assert.equal(c.of('file-begin').length, 2);
  });
});

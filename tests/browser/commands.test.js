// What the operator sends: pointer, wheel and keys, the hosting application's
// hooks, the clipboard both ways and files both ways.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { launch, status, counters, waitStatus, waitPage } from './lib/browser.js';
import { viewer } from './lib/session.js';
import { until } from './lib/server.js';
import { rec, message, png } from './lib/records.js';

let chrome;
before(async () => { chrome = await launch(); });
after(async () => { await chrome.close(); });

const GREY = [90, 90, 90];
const INPUT = new Set(['move', 'down', 'up', 'wheel', 'key', 'text']);
const inputs = (c) => c.texts.filter((m) => m && INPUT.has(m.t));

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

    await page.evaluate(() => window.забрать('/home/anna/Документы/отчёт.pdf'));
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
    c.sendBinary(message(rec.file(0, 'отчёт за май.pdf')));
    await waitStatus(page, 'забираю отчёт за май.pdf…');
    c.sendBinary(message(rec.file(1, body.subarray(0, 65536))));
    await waitStatus(page, 'забираю отчёт за май.pdf — 64 КБ');
    c.sendBinary(message(rec.file(1, body.subarray(65536)), rec.file(2, '')));
    const d = await download;
    assert.equal(d.suggestedFilename(), 'отчёт за май.pdf');
    assert.deepEqual(fs.readFileSync(await d.path()), body);
    await waitStatus(page, 'файл отчёт за май.pdf сохранён');

    c.sendBinary(message(rec.file(3, 'не открыть: нет такого файла')));
    await waitStatus(page, 'файл не забрать: не открыть: нет такого файла');
    // An end after the failure saves nothing.
    let saved = false;
    page.on('download', () => { saved = true; });
    c.sendBinary(message(rec.file(2, '')));
    await waitPage(page, () => true);
    await page.waitForTimeout(200);
    assert.equal(saved, false);
  });

  it('an end that names a different byte count than arrived saves nothing and says so', async (t) => {
    const v = await connected();
    t.after(v.close);
    const { page, c } = v;
    const size = (n) => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(n)); return b; };
    let saved = 0;
    page.on('download', () => { saved += 1; });

    c.sendBinary(message(rec.file(0, 'короткий.bin')));
    c.sendBinary(message(rec.file(1, Buffer.alloc(1000, 7)), rec.file(2, size(5000))));
    await waitStatus(page, 'файл не забрать: пришло 1000 байт из 5000');
    c.sendBinary(message(rec.file(0, 'длинный.bin'), rec.file(1, Buffer.alloc(10, 1)), rec.file(2, size(9))));
    await waitStatus(page, 'файл не забрать: пришло 10 байт из 9');
    await page.waitForTimeout(200);
    assert.equal(saved, 0);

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

    // The socket dies as soon as the transfer begins.
    c.ws.on('message', (d) => { if (String(d).includes('"file-begin"')) c.ws.terminate(); });
    await page.setInputFiles('#file', { name: 'большой.bin', mimeType: 'application/octet-stream',
      buffer: Buffer.alloc(4 * 1024 * 1024, 1) });
    await until(() => logs.some((l) => l.startsWith('передача не удалась:') && l.includes('связь оборвалась')),
      'the failed transfer');
    assert.equal(c.of('file-end').length, 0);
  });
});

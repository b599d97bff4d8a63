// The clipboard, files and the special requests on the relay road, with
// every real piece: tandro-relay, the real agent on a private Xvfb, the page
// the relay serves. The X clipboard is held and read by the tests' own X
// client; files are looked for in the agent's desktop folder.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { launch, openViewer, status, waitStatus, waitPage } from './lib/browser.js';
import { AGENT, RELAY, startRelay, startRoadAgent } from './lib/relay_road.js';
import { startXvfb, connectX } from './lib/x11.js';
import { until } from './lib/server.js';

const CUT_NOTE = '\n[Tandro: дальше обрезано, буфер слишком длинный]';
const sha256 = (b) => crypto.createHash('sha256').update(b).digest('hex');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Page-side records of what the machine sent: clipboard texts and file
// records, by wrapping the page's own handlers.
function recordArrivals() {
  window.__clips = [];
  window.__fileRecords = [];
  const clip = window.буферСМашины;
  window.буферСМашины = (t) => { window.__clips.push(t); clip(t); };
  const file = window.файлСМашины;
  window.файлСМашины = (code, body) => { window.__fileRecords.push(code); file(code, body); };
}

// Every file under `dir`, recursively.
const everyFile = (dir) => fs.readdirSync(dir, { recursive: true }).map((f) => path.join(dir, f)).sort();

// Sends a message on the page's socket as the page's own code would.
const sendRaw = (page, message) => page.evaluate((m) => window.__sockets.at(-1).ws.send(JSON.stringify(m)), message);

// Drops a file made of `bytes` (base64) on the page, as a drag from the desktop does.
const drop = (page, name, base64) => page.evaluate(([name, b64]) => {
  const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
  const dt = new DataTransfer();
  dt.items.add(new File([bytes], name));
  document.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
}, [name, base64]);

describe('the relay road: clipboard, files, special requests', { skip: (!AGENT || !RELAY) && 'TANDRO_AGENT and TANDRO_RELAY are not set (CTest sets them)' }, () => {
  let xvfb, x, relay, agent, chrome;
  let first, second;   // two operators with open sessions

  // Files from operators land in a folder of their own on the desktop.
  const inbox = () => path.join(agent.desktop, 'Tandro');
  const listDesktop = () => fs.readdirSync(inbox()).sort();

  async function open(options = {}) {
    const v = await openViewer(chrome.browser, relay.pageUrl(), {
      permissions: ['clipboard-read', 'clipboard-write'], ...options,
    });
    await v.page.evaluate(recordArrivals);
    return v;
  }
  async function admit(v) {
    await v.page.waitForSelector('#кодовое:not([hidden])', { timeout: 15000 });
    await v.page.fill('#кодполе', agent.code);
    await v.page.press('#кодполе', 'Enter');
    await waitPage(v.page, () => window.tandro.fulls > 0, null, 15000);
  }

  before(async () => {
    xvfb = await startXvfb('1280x800x24');
    x = await connectX(xvfb.display);
    relay = await startRelay();
    agent = await startRoadAgent(xvfb.display, relay.agentUrl, { answer: 'allow' });
    await agent.waitLog('[link] на связи с посредником');
    chrome = await launch();
  });

  after(async () => {
    for (const v of [first, second]) if (v) await v.context.close().catch(() => {});
    if (chrome) await chrome.close();
    if (agent) await agent.stop();
    if (relay) await relay.stop();
    if (x) await x.close();
    if (xvfb) await xvfb.stop();
  });

  const logged = (fn) => async (t) => {
    try {
      await fn(t);
    } catch (e) {
      e.message += `\n--- agent ---\n${agent.out.slice(-3000)}\n${agent.err.slice(-3000)}` +
        `\n--- relay ---\n${relay.out.slice(-2000)}\n${relay.err.slice(-2000)}`;
      throw e;
    }
  };

  it('clipboard both ways: only to someone watching, never echoed, cut past 100000 characters', logged(async () => {
    // A copy while nobody watches is used up, never sent later.
    first = await open();
    await waitStatus(first.page, 'нужен код доступа', 15000);
    await x.setClipboard('скопировано, пока никто не смотрел');
    await sleep(2000);   // the agent looks every 700 ms
    await admit(first);
    await sleep(1500);
    assert.deepEqual(await first.page.evaluate(() => window.__clips), []);

    // Copied on the machine: reaches the page's clipboard.
    await x.setClipboard('с машины: Привет, 😀');
    await waitPage(first.page, () => window.__clips.length === 1, null, 10000);
    assert.deepEqual(await first.page.evaluate(() => window.__clips), ['с машины: Привет, 😀']);
    assert.equal(await first.page.evaluate(() => navigator.clipboard.readText()), 'с машины: Привет, 😀');

    // Pasted on the page: lands on the X clipboard, and is not sent back.
    const pasted = 'со страницы: ключ №7\nвторая строка';
    await first.page.evaluate((text) => {
      const dt = new DataTransfer();
      dt.setData('text/plain', text);
      window.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt }));
    }, pasted);
    await until(async () => (await x.readClipboard()) === pasted, 'the pasted text on the X clipboard', 10000);
    await sleep(2000);
    assert.equal(await first.page.evaluate(() => window.__clips.length), 1, 'the paste came back');

    // 150000 characters copied on the machine arrive cut, with the note.
    const long = Array.from({ length: 150000 }, (_, i) => String.fromCharCode(97 + (i % 26))).join('');
    await x.setClipboard(long);
    await waitPage(first.page, () => window.__clips.length === 2, null, 10000);
    const got = await first.page.evaluate(() => window.__clips[1]);
    assert.equal(got.length, 100000 + CUT_NOTE.length);
    assert.equal(got, long.slice(0, 100000) + CUT_NOTE);
  }));

  // Each later case needs an open session, also when an earlier one failed.
  async function ready() {
    if (first && await first.page.evaluate(() => window.tandro.fulls > 0)) return;
    if (first) await first.context.close();
    first = await open();
    await admit(first);
  }

  it('a dropped file lands in the desktop folder with a de-duplicated name; refusals leave no file', logged(async () => {
    await ready();
    const { page } = first;
    const body = crypto.randomBytes(300000);
    await drop(page, 'отчёт.bin', body.toString('base64'));
    await waitStatus(page, 'готово: отчёт.bin', 20000);
    await drop(page, 'отчёт.bin', Buffer.from('второй').toString('base64'));
    await waitStatus(page, 'готово: отчёт (2).bin', 20000);
    assert.deepEqual(listDesktop(), ['отчёт (2).bin', 'отчёт.bin']);
    assert.equal(sha256(fs.readFileSync(path.join(inbox(), 'отчёт.bin'))), sha256(body));
    assert.equal(fs.readFileSync(path.join(inbox(), 'отчёт (2).bin'), 'utf8'), 'второй');

    // Over 200 MiB: refused at the start (the page refuses such a file
    // itself, so the request goes out by hand).
    await sendRaw(page, { t: 'file-begin', name: 'огромный.iso', size: 200 * 1024 * 1024 + 1 });
    await waitPage(page, () => document.getElementById('status').textContent.includes('файл больше допустимого'), null, 10000);
    // More bytes than announced: refused, and nothing is left behind.
    await sendRaw(page, { t: 'file-begin', name: 'лишнее.txt', size: 10 });
    await sendRaw(page, { t: 'file-chunk', data: Buffer.alloc(2000, 7).toString('base64') });
    await waitPage(page, () => document.getElementById('status').textContent.includes('прислано больше обещанного'), null, 10000);
    await sendRaw(page, { t: 'file-end' });
    await sleep(300);
    assert.deepEqual(listDesktop(), ['отчёт (2).bin', 'отчёт.bin']);
  }));

  it('hostile names land inside the folder or are refused, never elsewhere', logged(async () => {
    await ready();
    const { page } = first;
    const before = everyFile(agent.dir).filter((f) => !f.startsWith(inbox()));
    const names = ['../../.bashrc', 'a/b\\c', '..', '...', 'ctl\u0001\u001bname\n.txt', 'x'.repeat(10000), '/etc/passwd', ''];
    for (const name of names) {
      await page.evaluate(() => { document.getElementById('status').textContent = ''; });
      await sendRaw(page, { t: 'file-begin', name, size: 3 });
      await sendRaw(page, { t: 'file-chunk', data: Buffer.from('abc').toString('base64') });
      await sendRaw(page, { t: 'file-end' });
      await waitPage(page, () => /^(готово|не вышло)/.test(document.getElementById('status').textContent), null, 10000);
    }
    assert.deepEqual(everyFile(agent.dir).filter((f) => !f.startsWith(inbox())), before);
    for (const f of everyFile(inbox())) assert.equal(path.dirname(f), inbox(), f);
  }));

  it('a fetched file arrives byte for byte to the operator who asked, and to no other', logged(async () => {
    await ready();
    second = await open();
    await admit(second);
    const body = crypto.randomBytes(3 * 1024 * 1024 + 12345);
    const file = path.join(agent.home, 'выгрузка.dat');
    fs.writeFileSync(file, body);

    const download = first.page.waitForEvent('download', { timeout: 30000 });
    await first.page.evaluate((p) => window.забрать(p), file);
    const d = await download;
    assert.equal(d.suggestedFilename(), 'выгрузка.dat');
    const saved = await d.path();
    assert.equal(sha256(fs.readFileSync(saved)), sha256(body));
    await waitStatus(first.page, 'файл выгрузка.dat сохранён', 10000);
    await sleep(500);
    assert.deepEqual(await second.page.evaluate(() => window.__fileRecords), []);
    assert.ok((await first.page.evaluate(() => window.__fileRecords)).length > 3);
  }));

  it('Ctrl+Alt+Del and "Перезагрузить" show their refusals', logged(async () => {
    await ready();
    const { page } = first;
    await page.click('#cad');
    await waitStatus(page, 'Ctrl+Alt+Del не отправлен: Ctrl+Alt+Del доступен только на Windows', 10000);
    page.once('dialog', (d) => d.accept());
    await page.click('#reboot');
    await waitStatus(page, 'перезагрузка не запущена: перезагрузка по просьбе оператора пока доступна только на Windows', 10000);
    assert.equal(await status(page), 'перезагрузка не запущена: перезагрузка по просьбе оператора пока доступна только на Windows');
  }));
});

// Applying picture messages: every drawing record, the tile bank and its
// misses, faults that must not stop the stream, the pointer layer, the
// display switcher, the two view modes and the statistics line.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, status, text, counters, pixel, waitStatus, waitPage } from './lib/browser.js';
import { viewer } from './lib/session.js';
import { rec, message, png } from './lib/records.js';

let chrome;
before(async () => { chrome = await launch(); });
after(async () => { await chrome.close(); });

const RED = [220, 20, 20];
const GREEN = [20, 200, 40];
const BLUE = [30, 40, 210];
const GREY = [90, 90, 90];
const rgba = (c) => [...c, 255];

// Sends one message and waits until the page has walked it: a marker message
// sent right behind it starts only when the chain has finished the first.
const MARKER = message(rec.version('1.58.0'));
async function apply(page, c, ...records) {
  const msg = message(...records);
  const before = (await counters(page)).bytes;
  c.sendBinary(msg);
  c.sendBinary(MARKER);
  await waitPage(page, (n) => window.tandro.bytes >= n, before + msg.length + MARKER.length);
}

describe('drawing records', () => {
  it('full, patch, copy, store and cached land where they should, edge tiles cut to the picture', async (t) => {
    const v = await viewer(chrome.browser);
    t.after(v.close);
    const { page, c } = v;

    // A 100 × 70 picture: the tile at (64, 64) is only 36 × 6.
    await apply(page, c, rec.full(100, 70, png(100, 70, GREY)));
    assert.deepEqual(await page.evaluate(() => {
      const s = document.getElementById('screen');
      return [s.width, s.height];
    }), [100, 70]);
    assert.deepEqual(await pixel(page, 50, 50), rgba(GREY));

    // A patch, then its tile stored in the same message and drawn elsewhere.
    await apply(page, c,
      rec.patch(64, 64, 36, 6, png(36, 6, RED)),
      rec.store(64, 64, 1023),
      rec.patch(0, 0, 20, 10, png(20, 10, (x) => (x < 10 ? GREEN : BLUE))));
    await apply(page, c, rec.cached(0, 30, 1023));
    assert.deepEqual(await pixel(page, 35, 35), rgba(RED), 'edge tile drawn from the bank');
    assert.deepEqual(await pixel(page, 36, 35), rgba(GREY), 'no wider than the stored 36 px');
    assert.deepEqual(await pixel(page, 35, 36), rgba(GREY), 'no taller than the stored 6 px');
    assert.deepEqual(await pixel(page, 99, 69), rgba(RED));

    // A copy reads its source as it was: shifting right by 5 over itself.
    await apply(page, c, rec.copy(0, 0, 5, 0, 20, 10));
    assert.deepEqual(await pixel(page, 5, 0), rgba(GREEN));
    assert.deepEqual(await pixel(page, 14, 0), rgba(GREEN), 'source pixel 9 (green) landed at 14');
    assert.deepEqual(await pixel(page, 15, 0), rgba(BLUE), 'source pixel 10 (blue) landed at 15');

    const n = await counters(page);
    assert.deepEqual([n.fulls, n.patches, n.stored, n.cached, n.copies, n.misses], [1, 2, 1, 1, 1, 0]);
    assert.deepEqual(await page.evaluate(() => window.tandro.rects.map((r) => r.slice(0, 2))), [[36, 6], [20, 10]]);
  });

  it('tile slots map to their own places in the bank: stored and recalled in one message', async (t) => {
    const v = await viewer(chrome.browser);
    t.after(v.close);
    const { page, c } = v;
    const SLOTS = [0, 1, 31, 32, 33, 1023];
    const colour = (i) => [30 + i * 35, 250 - i * 40, (i * 90) % 256];
    // Six 64 × 64 tiles side by side on the top row, each its own colour;
    // the bottom row is grey.
    await apply(page, c, rec.full(384, 128, png(384, 128, (x, y) => (y < 64 ? colour(Math.floor(x / 64)) : GREY))));
    // Store each tile in its slot, then recall every slot onto the bottom
    // row in reverse order, all in one message.
    await apply(page, c,
      ...SLOTS.map((slot, i) => rec.store(i * 64, 0, slot)),
      ...SLOTS.map((slot, i) => rec.cached((5 - i) * 64, 64, slot)));
    for (const [i, slot] of SLOTS.entries()) {
      assert.deepEqual(await pixel(page, (5 - i) * 64 + 32, 96), rgba(colour(i)), `slot ${slot}`);
      assert.deepEqual(await pixel(page, (5 - i) * 64 + 1, 127), rgba(colour(i)), `slot ${slot}, corner`);
    }
    assert.equal((await counters(page)).misses, 0);
  });

  it('a full picture of a new size resizes and refits; a patch never resizes', async (t) => {
    const v = await viewer(chrome.browser);
    t.after(v.close);
    const { page, c } = v;
    const size = () => page.evaluate(() => {
      const s = document.getElementById('screen');
      return [s.width, s.height, s.style.width, s.style.height];
    });
    await apply(page, c, rec.full(64, 40, png(64, 40, GREY)));
    const [, , w1] = await size();
    await apply(page, c, rec.full(128, 40, png(128, 40, GREY)));
    const [w, h, w2] = await size();
    assert.deepEqual([w, h], [128, 40]);
    assert.notEqual(w1, w2, 'the displayed size follows the new shape');
    await apply(page, c, rec.patch(100, 20, 64, 64, png(64, 64, RED)));
    assert.deepEqual((await size()).slice(0, 2), [128, 40]);
    assert.deepEqual(await pixel(page, 127, 39), rgba(RED), 'drawn clipped');
  });

  it('a draw-tile record for an empty slot counts a miss and asks for a refresh at most once a second', async (t) => {
    const v = await viewer(chrome.browser, { clock: true });
    t.after(v.close);
    const { page, c } = v;
    await apply(page, c, rec.full(64, 64, png(64, 64, GREY)));
    assert.equal(c.of('refresh').length, 1, 'the refresh sent on open');

    await apply(page, c, rec.cached(0, 0, 7), rec.cached(0, 0, 8));
    await c.waitCount('refresh', 2);
    await apply(page, c, rec.cached(0, 0, 9));
    await page.clock.runFor(999);
    await apply(page, c, rec.cached(0, 0, 10));
    assert.equal((await counters(page)).misses, 4);
    assert.equal(c.of('refresh').length, 2, 'no second request within the second');

    await page.clock.runFor(1);
    await apply(page, c, rec.cached(0, 0, 11));
    await c.waitCount('refresh', 3);
    assert.deepEqual(await pixel(page, 1, 1), rgba(GREY), 'a missing tile draws nothing');
  });

  it('a message that fails to decode is reported and the stream goes on', async (t) => {
    const v = await viewer(chrome.browser);
    t.after(v.close);
    const { page, c, logs } = v;
    await apply(page, c, rec.full(32, 32, png(32, 32, GREY)));

    const broken = [
      ['truncated patch', rec.patch(0, 0, 8, 8, png(8, 8, RED)).subarray(0, 20)],
      ['unknown kind', Buffer.from([42, 1, 2, 3])],
      ['not an image', rec.patch(0, 0, 8, 8, Buffer.from('no picture here'))],
    ];
    for (const [what, msg] of broken) {
      const failures = logs.filter((l) => l.startsWith('посылка не разобралась:')).length;
      c.sendBinary(msg);
      const deadline = Date.now() + 5000;
      while (logs.filter((l) => l.startsWith('посылка не разобралась:')).length === failures) {
        assert.ok(Date.now() < deadline, `${what} was not reported`);
        await new Promise((r) => setTimeout(r, 10));
      }
    }
    await c.waitCount('refresh', 2);
    await apply(page, c, rec.patch(0, 0, 4, 4, png(4, 4, GREEN)));
    assert.deepEqual(await pixel(page, 2, 2), rgba(GREEN), 'the next message still applies');
    assert.ok(!logs.some((l) => l.startsWith('pageerror')), logs.join('\n'));
  });

  it('messages are applied in arrival order even when an earlier image decodes slower', async (t) => {
    const v = await viewer(chrome.browser);
    t.after(v.close);
    const { page, c } = v;
    // A blue tile in slot 5, then the picture grey again.
    await apply(page, c, rec.full(400, 300, png(400, 300, BLUE)), rec.store(0, 0, 5),
      rec.full(400, 300, png(400, 300, GREY)));
    // A noisy patch that must be decoded, followed at once by a tile from the
    // bank over the same spot, which needs no decoding and would land first
    // if the two were not chained.
    const noisy = png(400, 300, (x, y) => [(x * 7 + y) & 255, (x * y) & 255, (y * 3) & 255]);
    c.sendBinary(message(rec.patch(0, 0, 400, 300, noisy)));
    c.sendBinary(message(rec.cached(0, 0, 5)));
    // Both counted only once drawn.
    await waitPage(page, () => window.tandro.patches === 1 && window.tandro.cached === 1);
    assert.deepEqual(await pixel(page, 11, 11), rgba(BLUE));
    assert.deepEqual(await pixel(page, 63, 63), rgba(BLUE));
  });
});

describe('status and buttons', () => {
  it('picture content turns the status to "подключено" and enables the special buttons; pointer records do not', async (t) => {
    const v = await viewer(chrome.browser, { clock: true });
    t.after(v.close);
    const { page, c } = v;
    const disabled = () => page.evaluate(() => ['cad', 'reboot'].map((id) => document.getElementById(id).disabled));
    c.sendBinary(message(rec.status(1)));
    await waitStatus(page, 'ждём подтверждения на том компьютере…');
    await apply(page, c, rec.pointer(5, 5, true), rec.version('1.58.0'), rec.monitors(255, []));
    assert.equal(await status(page), 'ждём подтверждения на том компьютере…');
    assert.deepEqual(await disabled(), [true, true]);

    await apply(page, c, rec.full(16, 16, png(16, 16, GREY)));
    assert.equal(await status(page), 'подключено');
    assert.deepEqual(await disabled(), [false, false]);

    // A note is shown as it came; "going" gives way to the next picture,
    // "failed" and "done" are held against the pictures that follow.
    await apply(page, c, rec.note(0, 'принимаю отчёт.pdf'));
    assert.equal(await status(page), 'принимаю отчёт.pdf');
    await apply(page, c, rec.patch(0, 0, 4, 4, png(4, 4, RED)));
    assert.equal(await status(page), 'подключено');
    await apply(page, c, rec.note(2, 'Ctrl+Alt+Del здесь не посылается'));
    assert.equal(await status(page), 'Ctrl+Alt+Del здесь не посылается');
    await apply(page, c, rec.patch(0, 0, 4, 4, png(4, 4, RED)));
    assert.equal(await status(page), 'Ctrl+Alt+Del здесь не посылается');
    await page.clock.runFor(4000);
    await apply(page, c, rec.note(1, 'готово: отчёт.pdf'));
    await apply(page, c, rec.patch(0, 0, 4, 4, png(4, 4, RED)));
    assert.equal(await status(page), 'готово: отчёт.pdf');
    await page.clock.runFor(4000);
    await apply(page, c, rec.patch(0, 0, 4, 4, png(4, 4, RED)));
    assert.equal(await status(page), 'подключено');
  });

  it('the Ctrl+Alt+Del button sends its request and says so', async (t) => {
    const v = await viewer(chrome.browser);
    t.after(v.close);
    const { page, c } = v;
    await apply(page, c, rec.full(16, 16, png(16, 16, GREY)));
    await page.click('#cad');
    await c.waitCount('sas', 1);
    assert.equal(await status(page), 'посылаю Ctrl+Alt+Del…');
  });
});

describe('pointer layer', () => {
  it('draws the shape at its hot spot, hides the system cursor only while drawn, and prefers own moves for 400 ms', async (t) => {
    const v = await viewer(chrome.browser, { clock: true });
    t.after(v.close);
    const { page, c } = v;
    await apply(page, c, rec.full(200, 100, png(200, 100, GREY)));
    const cursor = () => page.evaluate(() => document.getElementById('screen').style.cursor);
    const at = (x, y) => pixel(page, x, y, 'pointer');

    // Position without a shape: nothing drawn, the system cursor stays.
    await apply(page, c, rec.pointer(50, 50, true));
    assert.equal(await cursor(), '');
    await apply(page, c, rec.shape(4, 4, 1, 1, png(4, 4, GREEN)));
    assert.deepEqual(await at(49, 49), rgba(GREEN), 'top-left of the shape at (x − hot x, y − hot y)');
    assert.deepEqual(await at(52, 52), rgba(GREEN));
    assert.deepEqual((await at(53, 53))[3], 0);
    assert.equal(await cursor(), 'none');
    assert.deepEqual(await page.evaluate(() => {
      const p = document.getElementById('pointer');
      return [p.width, p.height];
    }), [200, 100]);

    await apply(page, c, rec.pointer(50, 50, false));
    assert.equal((await at(50, 50))[3], 0, 'hidden pointer cleared');
    assert.equal(await cursor(), '', 'system cursor back');

    // Own move: the drawn pointer follows the hand at once...
    await apply(page, c, rec.pointer(50, 50, true));
    const box = await page.locator('#screen').boundingBox();
    await page.mouse.move(box.x + box.width * 0.75, box.y + box.height * 0.5);
    assert.deepEqual(await at(150 - 1, 50 - 1), rgba(GREEN));
    // ...and positions from the agent are ignored for 400 ms.
    await apply(page, c, rec.pointer(20, 20, true));
    assert.deepEqual(await at(149, 49), rgba(GREEN));
    assert.equal((await at(19, 19))[3], 0);
    await page.clock.runFor(400);
    await apply(page, c, rec.pointer(20, 20, true));
    assert.deepEqual(await at(19, 19), rgba(GREEN));
    assert.equal((await at(149, 49))[3], 0);

    // Positions are signed: a pointer partly off the top-left corner.
    await apply(page, c, rec.pointer(-2, -1, true));
    assert.deepEqual(await at(0, 0), rgba(GREEN));
    assert.deepEqual(await at(0, 1), rgba(GREEN));
    assert.equal((await at(0, 2))[3], 0);
    assert.equal((await at(1, 0))[3], 0);
    assert.equal((await at(19, 19))[3], 0);
  });
});

describe('displays', () => {
  it('one display or none shows no switcher; two show buttons that switch and remember', async (t) => {
    const v = await viewer(chrome.browser);
    t.after(v.close);
    const { page, c } = v;
    const switcher = () => page.evaluate(() => Array.from(document.getElementById('экраны').children)
      .map((e) => [e.tagName, e.textContent, e.title, e.className]));

    for (const [shown, list] of [[255, []], [0, [{ n: 0, w: 1920, h: 1080, primary: true }]]]) {
      await apply(page, c, rec.monitors(shown, list));
      assert.deepEqual(await switcher(), []);
    }

    const two = [{ n: 0, w: 1920, h: 1080, primary: true }, { n: 1, w: 1280, h: 1024, primary: false }];
    await apply(page, c, rec.monitors(0, two));
    assert.deepEqual(await switcher(), [
      ['SPAN', 'экран:', '', 'подпись'],
      ['BUTTON', '1', '1920×1080, основной', 'btn btn-sm вот-этот'],
      ['BUTTON', '2', '1280×1024', 'btn btn-sm'],
    ]);
    assert.equal(c.of('monitor').length, 0, 'nothing remembered yet, nothing asked');

    await page.click('#экраны button:nth-of-type(1)');   // the current one: nothing happens
    await page.click('#экраны button:nth-of-type(2)');
    await c.waitCount('monitor', 1);
    assert.deepEqual(c.of('monitor'), [{ t: 'monitor', n: 1 }]);
    assert.equal(await status(page), 'переключаю экран…');
    assert.equal(await page.evaluate(() => sessionStorage.getItem('tandro-экран')), '1');

    // The agent restarted on its first display: the page asks back once.
    c.close();
    const again = await v.server.nth(2);
    await again.waitCount('refresh', 1);
    await apply(page, again, rec.monitors(0, two));
    await again.waitCount('monitor', 1);
    await apply(page, again, rec.monitors(0, two));
    await apply(page, again, rec.full(8, 8, png(8, 8, GREY)));
    assert.deepEqual(again.of('monitor'), [{ t: 'monitor', n: 1 }]);
    // A remembered display that is not in the list is not asked for.
    await page.evaluate(() => sessionStorage.setItem('tandro-экран', '5'));
    c.close();
    again.close();
    const third = await v.server.nth(3);
    await third.waitCount('refresh', 1);
    await apply(page, third, rec.monitors(0, two));
    assert.equal(third.of('monitor').length, 0);
  });
});

describe('view modes', () => {
  it('fit scales the picture into the window under the bar; 1:1 shows it unscaled; the choice persists', async (t) => {
    const v = await viewer(chrome.browser, { viewport: { width: 1000, height: 700 } });
    t.after(v.close);
    const { page, c } = v;
    await apply(page, c, rec.full(1600, 1000, png(1600, 1000, GREY)));
    // The bar's height is measured by a resize observer, which runs after
    // layout: read the picture once the two agree.
    const settled = () => page.waitForFunction(() =>
      document.documentElement.style.getPropertyValue('--шапка') === document.getElementById('bar').offsetHeight + 'px');
    const layout = async () => { await settled(); return page.evaluate(() => {
      const s = document.getElementById('screen').getBoundingClientRect();
      return {
        body: document.body.className,
        bar: document.getElementById('bar').offsetHeight,
        шапка: document.documentElement.style.getPropertyValue('--шапка'),
        w: s.width, h: s.height,
        chosen: Array.from(document.querySelectorAll('#вид .вот-этот')).map((b) => b.textContent),
        titles: Array.from(document.querySelectorAll('#вид button')).map((b) => [b.textContent, b.title]),
        label: document.querySelector('#вид .подпись').textContent,
      };
    }); };
    let l = await layout();
    assert.equal(l.body, 'вписать');
    assert.equal(l.label, 'вид:');
    assert.deepEqual(l.titles, [['вписать', 'весь экран целиком, с уменьшением'], ['1:1', 'пиксель в пиксель, с прокруткой']]);
    assert.deepEqual(l.chosen, ['вписать']);
    assert.equal(l.шапка, l.bar + 'px');
    const scale = Math.min(1000 / 1600, (700 - l.bar) / 1000);
    assert.equal(l.w, Math.round(1600 * scale));
    assert.equal(l.h, Math.round(1000 * scale));

    await page.click('#вид button:has-text("1:1")');
    l = await layout();
    assert.equal(l.body, 'один-в-один');
    assert.deepEqual([l.w, l.h], [1600, 1000]);
    assert.deepEqual(l.chosen, ['1:1']);

    // Scrolled both ways, the bar stays where it was and the picture moves
    // under it; unscrolled, the picture starts below the bar.
    const where = () => page.evaluate(() => {
      const b = document.getElementById('bar').getBoundingClientRect();
      const s = document.getElementById('screen').getBoundingClientRect();
      return { bar: [b.left, b.top, b.right], screen: [s.left, s.top], scroll: [scrollX, scrollY], inner: innerWidth };
    });
    let w = await where();
    assert.deepEqual(w.screen, [0, l.bar], 'the picture starts under the bar');
    assert.deepEqual(w.bar.slice(0, 2), [0, 0]);
    const barRight = w.bar[2];
    await page.evaluate(() => window.scrollTo(500, 200));
    w = await where();
    assert.deepEqual(w.scroll, [500, 200], 'the page scrolls');
    assert.deepEqual(w.screen, [-500, l.bar - 200]);
    assert.deepEqual(w.bar, [0, 0, barRight], 'the bar stays in view');
    await page.evaluate(() => window.scrollTo(0, 0));
    assert.equal(await page.evaluate(() => localStorage.getItem('tandro-вид')), 'один-в-один');

    await page.reload();
    const again = await v.server.nth(2);
    await again.waitCount('refresh', 1);
    await apply(page, again, rec.full(200, 100, png(200, 100, GREY)));
    l = await layout();
    assert.equal(l.body, 'один-в-один');
    assert.deepEqual([l.w, l.h], [200, 100]);

    // Fit enlarges a small screen as well.
    await page.click('#вид button:has-text("вписать")');
    l = await layout();
    const up = Math.min(1000 / 200, (700 - l.bar) / 100);
    assert.deepEqual([l.w, l.h], [Math.round(200 * up), Math.round(100 * up)]);
    assert.equal(await page.evaluate(() => localStorage.getItem('tandro-вид')), 'вписать');
  });
});

describe('statistics line', () => {
  it('sums the second and the visit, names the agent version and the picture size', async (t) => {
    const v = await viewer(chrome.browser, { clock: true });
    t.after(v.close);
    const { page, c } = v;
    const full = message(rec.full(64, 32, png(64, 32, GREY)), rec.version('1.58.0'));
    const patch = message(rec.patch(0, 0, 4, 4, png(4, 4, RED)), rec.pointer(1, 1, true));
    await page.clock.runFor(1000);
    c.sendBinary(full);
    c.sendBinary(patch);
    c.sendBinary(patch);
    await waitPage(page, () => window.tandro.patches === 2);
    await page.clock.runFor(1000);
    const kb = Math.round((full.length + 2 * patch.length) / 1024);
    const line = await text(page, 'stats');
    assert.equal(line.split(' · UDP: ')[0],
      `2/с · ${kb} КБ/с · всего 2 запл + 0 из кеша + 1 полн + 2 курс + 0 видео = ${kb} КБ · 64×32 · агент 1.58.0`);
    await page.clock.runFor(1000);
    assert.match(await text(page, 'stats'), new RegExp(`^0/с · 0 КБ/с · всего 2 запл .* = ${kb} КБ · 64×32`));
  });
});

describe('video records', () => {
  // H.264 in Annex B form, made by the browser's own encoder: a red key frame
  // and a green delta frame of 64 × 64.
  const encode = (page) => page.evaluate(async () => {
    const chunks = [];
    const enc = new VideoEncoder({
      output: (c) => {
        const b = new Uint8Array(c.byteLength);
        c.copyTo(b);
        chunks.push({ key: c.type === 'key', data: Array.from(b) });
      },
      error: (e) => { throw e; },
    });
    enc.configure({ codec: 'avc1.42E01E', width: 64, height: 64, avc: { format: 'annexb' } });
    const canvas = new OffscreenCanvas(64, 64);
    const ctx = canvas.getContext('2d');
    for (const [i, colour] of ['#dc1414', '#14c828'].entries()) {
      ctx.fillStyle = colour;
      ctx.fillRect(0, 0, 64, 64);
      const frame = new VideoFrame(canvas, { timestamp: i * 66666 });
      enc.encode(frame, { keyFrame: i === 0 });
      frame.close();
    }
    await enc.flush();
    enc.close();
    return chunks;
  });
  const near = (got, want) => got.slice(0, 3).every((v, i) => Math.abs(v - want[i]) < 40);

  it('decodes from the first key frame on and draws each frame at the region\'s current place', async (t) => {
    const v = await viewer(chrome.browser);
    t.after(v.close);
    const { page, c, logs } = v;
    const [key, delta] = await encode(page);
    assert.deepEqual([key.key, delta.key], [true, false]);
    await apply(page, c, rec.full(160, 100, png(160, 100, GREY)));

    // A delta before any key frame is dropped.
    await apply(page, c, rec.video(16, 16, 64, 64, 2, Buffer.from(delta.data)));
    await apply(page, c, rec.video(16, 16, 64, 64, 1, Buffer.from(key.data)));
    await waitPage(page, () => window.tandro.video === 1);
    assert.ok(near(await pixel(page, 48, 48), RED), String(await pixel(page, 48, 48)));
    assert.deepEqual(await pixel(page, 100, 90), rgba(GREY));

    // The region moves with the record.
    await apply(page, c, rec.video(90, 30, 64, 64, 0, Buffer.from(delta.data)));
    await waitPage(page, () => window.tandro.video === 2);
    assert.ok(near(await pixel(page, 120, 60), GREEN), String(await pixel(page, 120, 60)));
    assert.ok(!logs.some((l) => l.startsWith('декодер видео:') || l.startsWith('кусок видео не принят:')), logs.join('\n'));
  });
});

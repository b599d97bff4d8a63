// The page served by the real agent, on a private Xvfb, over the agent's
// loopback server: the picture is the X screen, the pointer and the keys
// reach the X server, and the view modes work on a live picture. What the X
// server saw is read by a small X client of the tests' own, never taken from
// the agent's word.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openViewer, waitStatus, waitPage } from './lib/browser.js';
import { AGENT, PAGE_URL, startAgent } from './lib/agent.js';
import { startXvfb, connectX } from './lib/x11.js';
import { until } from './lib/server.js';

const W = 1280;
const H = 800;
const BLOCK = 160;  // a multiple of 8, so no JPEG block straddles two colours

// The test screen: 8 × 5 blocks, each its own colour, neighbours far apart.
const colour = (i, j) => [20 + i * 30, 30 + j * 45, (i + j) % 2 ? 200 : 40];
const CHANGED = [250, 250, 250];
const TOLERANCE = 12;  // the agent may send lossy JPEG
const near = (a, b) => a.every((v, k) => Math.abs(v - b[k]) <= TOLERANCE);

// Points inside every block: its centre and its four corners.
function samples() {
  const out = [];
  for (let i = 0; i < W / BLOCK; i++) {
    for (let j = 0; j < H / BLOCK; j++) {
      const [x0, y0, x1, y1] = [i * BLOCK, j * BLOCK, (i + 1) * BLOCK - 1, (j + 1) * BLOCK - 1];
      for (const [x, y] of [[x0 + 80, y0 + 80], [x0, y0], [x1, y0], [x0, y1], [x1, y1]]) {
        out.push({ x, y, want: colour(i, j) });
      }
    }
  }
  return out;
}

const canvasPixels = (page, points) => page.evaluate((pts) => {
  const c = document.getElementById('screen').getContext('2d');
  return pts.map(([x, y]) => Array.from(c.getImageData(x, y, 1, 1).data.subarray(0, 3)));
}, points);

const canvasSize = (page) => page.evaluate(() => {
  const s = document.getElementById('screen');
  return [s.width, s.height];
});

// Where a point of the X screen is on the page, by the canvas's box now.
async function onPage(page, sx, sy) {
  const r = await page.evaluate(() => {
    const b = document.getElementById('screen').getBoundingClientRect();
    return { left: b.left, top: b.top, width: b.width, height: b.height };
  });
  return [r.left + ((sx + 0.5) / W) * r.width, r.top + ((sy + 0.5) / H) * r.height];
}

const layout = (page) => page.evaluate(() => {
  const s = document.getElementById('screen').getBoundingClientRect();
  return {
    body: document.body.className,
    bar: document.getElementById('bar').offsetHeight,
    w: s.width,
    h: s.height,
    chosen: Array.from(document.querySelectorAll('#вид .вот-этот')).map((b) => b.textContent),
    stored: localStorage.getItem('tandro-вид'),
  };
});

describe('the real agent', { skip: !AGENT && 'TANDRO_AGENT is not set (CTest sets it)' }, () => {
  let xvfb, x, win, agent, chrome;

  before(async () => {
    xvfb = await startXvfb(`${W}x${H}x24`);
    x = await connectX(xvfb.display);
    assert.deepEqual([x.width, x.height, x.depth], [W, H, 24]);
    win = await x.window(0, 0, W, H);
    for (let i = 0; i < W / BLOCK; i++) {
      for (let j = 0; j < H / BLOCK; j++) x.fill(win, i * BLOCK, j * BLOCK, BLOCK, BLOCK, colour(i, j));
    }
    x.focus(win);
    await x.sync();
    agent = await startAgent(xvfb.display);
    chrome = await launch();
  });

  after(async () => {
    if (chrome) await chrome.close();
    if (agent) await agent.stop();
    if (x) await x.close();
    if (xvfb) await xvfb.stop();
  });

  // A failure carries the tail of what the agent printed.
  const logged = (fn) => async (t) => {
    try {
      await fn(t);
    } catch (e) {
      e.message += `\n--- agent stdout ---\n${agent.out.slice(-3000)}\n--- agent stderr ---\n${agent.err.slice(-3000)}`;
      throw e;
    }
  };

  // The status turns "подключено" when the socket opens; the picture comes
  // a little later.
  async function connected(page) {
    await waitStatus(page, 'подключено', 15000);
    await waitPage(page, () => window.tandro.fulls > 0 && document.getElementById('screen').width > 0, null, 15000);
  }

  // Opens the page from the agent and waits for its first picture.
  async function open(t) {
    const v = await openViewer(chrome.browser, PAGE_URL, { fakeRtc: false });
    t.after(() => v.context.close());
    await connected(v.page);
    return v;
  }

  it('the canvas shows the X screen and follows its changes; the status reads "подключено"', logged(async (t) => {
    const { page, foreign } = await open(t);
    assert.deepEqual(await canvasSize(page), [W, H]);
    assert.deepEqual(await page.evaluate(() => window.__sockets.map((s) => new URL(s.url).origin + new URL(s.url).pathname)),
      ['ws://127.0.0.1:9000/ws']);

    const points = samples();
    const got = await canvasPixels(page, points.map((p) => [p.x, p.y]));
    const wrong = points.map((p, k) => ({ ...p, got: got[k] })).filter((p) => !near(p.got, p.want));
    assert.deepEqual(wrong, [], 'canvas pixels differ from the X screen');

    // A block drawn anew on the X screen turns up on the canvas; its
    // neighbours stay as they were.
    x.fill(win, 3 * BLOCK, 2 * BLOCK, BLOCK, BLOCK, CHANGED);
    await x.sync();
    const centre = [3 * BLOCK + 80, 2 * BLOCK + 80];
    await until(async () => near((await canvasPixels(page, [centre]))[0], CHANGED), 'the changed block on the canvas', 10000);
    const edges = await canvasPixels(page, [[3 * BLOCK, 2 * BLOCK], [4 * BLOCK - 1, 3 * BLOCK - 1],
      [3 * BLOCK - 1, 2 * BLOCK], [4 * BLOCK, 3 * BLOCK - 1]]);
    assert.ok(near(edges[0], CHANGED) && near(edges[1], CHANGED), `changed block corners: ${edges[0]} ${edges[1]}`);
    assert.ok(near(edges[2], colour(2, 2)) && near(edges[3], colour(4, 2)), `neighbours: ${edges[2]} ${edges[3]}`);
    x.fill(win, 3 * BLOCK, 2 * BLOCK, BLOCK, BLOCK, colour(3, 2));
    await x.sync();
    await until(async () => near((await canvasPixels(page, [centre]))[0], colour(3, 2)), 'the block restored', 10000);

    assert.equal(await page.evaluate(() => document.getElementById('cad').disabled), false);
    assert.deepEqual(foreign, [], 'the page loaded nothing from elsewhere');
  }));

  it('pointer moves, clicks and typed text reach the X server', logged(async (t) => {
    const { page } = await open(t);
    x.events.length = 0;

    // A move puts the X pointer under the mouse (fit mode: a page pixel
    // covers a little more than one screen pixel).
    await page.mouse.move(...await onPage(page, 900, 500));
    await until(async () => {
      const p = await x.pointer();
      return Math.abs(p.x - 900) <= 2 && Math.abs(p.y - 500) <= 2;
    }, 'the X pointer at (900, 500)', 10000);

    await page.mouse.click(...await onPage(page, 200, 150));
    await page.mouse.click(...await onPage(page, 1100, 700), { button: 'right' });
    const buttons = await until(() => {
      const b = x.events.filter((e) => e.type.startsWith('Button'));
      return b.length >= 4 && b;
    }, 'two clicks on the X server', 10000);
    assert.deepEqual(buttons.map((e) => [e.type, e.detail]),
      [['ButtonPress', 1], ['ButtonRelease', 1], ['ButtonPress', 3], ['ButtonRelease', 3]]);
    for (const [e, [sx, sy]] of [[buttons[0], [200, 150]], [buttons[2], [1100, 700]]]) {
      assert.ok(Math.abs(e.rootX - sx) <= 2 && Math.abs(e.rootY - sy) <= 2,
        `${e.type} at (${e.rootX}, ${e.rootY}), expected near (${sx}, ${sy})`);
    }

    // The click gave the canvas the keyboard. Printable characters travel as
    // text, Enter as a key.
    assert.equal(await page.evaluate(() => document.activeElement.id), 'screen');
    await page.keyboard.type('Hello, X 42!');
    await page.keyboard.press('Enter');
    const presses = () => x.events.filter((e) => e.type === 'KeyPress').length;
    await until(() => presses() >= 13, 'thirteen key presses on the X server', 10000);
    assert.equal(await x.typed(), 'Hello, X 42!<Return>');
    await until(() => x.events.filter((e) => e.type === 'KeyRelease').length === presses(), 'every key released', 10000);
  }));

  it('touchpad scrolling scrolls; nothing stays pressed after a drag onto the bar or a blur; Ctrl+V reaches X', logged(async (t) => {
    const { page } = await open(t);
    const at = await onPage(page, 640, 400);
    await page.mouse.move(...at);

    // Ten small steps of 10 px: three lines, one X wheel click each.
    x.events.length = 0;
    for (let i = 0; i < 10; i++) {
      await page.mouse.wheel(0, 10);
      await page.waitForTimeout(15);
    }
    const wheel = () => x.events.filter((e) => e.type === 'ButtonPress' && e.detail >= 4 && e.detail <= 5);
    await until(() => wheel().length >= 3, 'three wheel clicks on the X server', 10000);
    await page.waitForTimeout(300);
    assert.deepEqual(wheel().map((e) => e.detail), [5, 5, 5]);

    // Pressed on the picture, released over the bar.
    x.events.length = 0;
    await page.mouse.down();
    await page.mouse.move(at[0], 5, { steps: 4 });
    await page.mouse.up();
    const buttons = await until(() => {
      const b = x.events.filter((e) => e.type.startsWith('Button'));
      return b.length >= 2 && b;
    }, 'press and release on the X server', 10000);
    assert.deepEqual(buttons.map((e) => [e.type, e.detail]), [['ButtonPress', 1], ['ButtonRelease', 1]]);

    // A held arrow and right-hand Ctrl, then the picture loses focus.
    await page.mouse.click(...at);
    x.events.length = 0;
    await page.keyboard.down('ArrowLeft');
    await page.keyboard.down('ControlRight');
    await until(() => x.events.filter((e) => e.type === 'KeyPress').length >= 2, 'two held keys', 10000);
    await page.evaluate(() => document.getElementById('screen').blur());
    const pressed = () => {
      const down = new Set();
      for (const e of x.events) {
        if (e.type === 'KeyPress') down.add(e.detail);
        if (e.type === 'KeyRelease') down.delete(e.detail);
      }
      return down;
    };
    await until(() => pressed().size === 0, 'every key released on the X server', 10000);
    await page.keyboard.up('ControlRight');
    await page.keyboard.up('ArrowLeft');

    // The paste chord still reaches the machine as keys (over this road
    // the agent leaves the X clipboard alone).
    await page.mouse.click(...at);
    x.events.length = 0;
    await page.keyboard.press('Control+v');
    await until(() => x.events.filter((e) => e.type === 'KeyRelease').length >= 2, 'Ctrl+V on the X server', 10000);
    assert.equal(await x.typed(), 'v');
    assert.equal(pressed().size, 0);
  }));

  it('"1:1" and "вписать" switch the live picture and persist across reloads', logged(async (t) => {
    const { page } = await open(t);
    let l = await layout(page);
    const scale = Math.min(1280 / W, (800 - l.bar) / H);
    const fitted = [Math.round(W * scale), Math.round(H * scale)];
    assert.equal(l.body, 'вписать');
    assert.deepEqual([l.w, l.h], fitted);
    assert.deepEqual(l.chosen, ['вписать']);

    await page.click('#вид button:has-text("1:1")');
    l = await layout(page);
    assert.deepEqual([l.body, l.w, l.h, l.chosen, l.stored], ['один-в-один', W, H, ['1:1'], 'один-в-один']);

    // Unscaled, a click lands on the very pixel.
    x.events.length = 0;
    await page.mouse.click(...await onPage(page, 640, 300));
    const press = await until(() => x.events.find((e) => e.type === 'ButtonPress'), 'a click', 10000);
    assert.ok(Math.abs(press.rootX - 640) <= 1 && Math.abs(press.rootY - 300) <= 1,
      `click at (${press.rootX}, ${press.rootY}), expected (640, 300)`);

    await page.reload();
    await connected(page);
    l = await layout(page);
    assert.deepEqual([l.body, l.w, l.h, l.chosen], ['один-в-один', W, H, ['1:1']]);
    assert.deepEqual(await canvasSize(page), [W, H]);

    await page.click('#вид button:has-text("вписать")');
    l = await layout(page);
    assert.deepEqual([l.body, l.w, l.h, l.chosen, l.stored], ['вписать', ...fitted, ['вписать'], 'вписать']);

    await page.reload();
    await connected(page);
    l = await layout(page);
    assert.deepEqual([l.body, l.w, l.h, l.chosen], ['вписать', ...fitted, ['вписать']]);
  }));
});

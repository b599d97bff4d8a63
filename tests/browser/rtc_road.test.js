// The direct channel with every real piece: tandro-relay passing the
// signalling, the real agent answering on a private Xvfb, and the page in
// headless Chromium with its own RTCPeerConnection. Both ends use this
// machine's own non-loopback IPv4 address (in a private network namespace,
// give it one: see the README).
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import { launch, openViewer, waitPage } from './lib/browser.js';
import { AGENT, RELAY, startRelay, startRoadAgent } from './lib/relay_road.js';
import { startXvfb, connectX } from './lib/x11.js';
import { until } from './lib/server.js';

const W = 1280;
const H = 800;
const BASE = [40, 90, 160];
const GREEN = [30, 200, 60];
const RED = [220, 40, 30];
const near = (a, b) => a.every((v, k) => Math.abs(v - b[k]) <= 12);

const ownAddress = Object.values(os.networkInterfaces()).flat()
  .some((i) => i && i.family === 'IPv4' && !i.internal && !i.address.startsWith('127.'));
const skip = (!AGENT || !RELAY) ? 'TANDRO_AGENT and TANDRO_RELAY are not set (CTest sets them)'
  : !ownAddress ? 'no IPv4 address besides loopback for the two ends to meet on' : false;

const canvasPixel = (page, x, y) => page.evaluate(([x, y]) =>
  Array.from(document.getElementById('screen').getContext('2d').getImageData(x, y, 1, 1).data.subarray(0, 3)), [x, y]);

async function giveCode(page, code) {
  await page.waitForSelector('#кодовое:not([hidden])', { timeout: 10000 });
  await page.fill('#кодполе', code);
  await page.press('#кодполе', 'Enter');
}

async function onPage(page, sx, sy) {
  const b = await page.evaluate(() => {
    const r = document.getElementById('screen').getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height };
  });
  return [b.left + ((sx + 0.5) / W) * b.width, b.top + ((sy + 0.5) / H) * b.height];
}

// What the page's socket carries from now on: binary messages in, texts out.
const watchSocket = (page) => page.evaluate(() => {
  const ws = window.__sockets[window.__sockets.length - 1].ws;
  window.__socketIn = 0;
  window.__socketOut = [];
  ws.addEventListener('message', (e) => { if (typeof e.data !== 'string') window.__socketIn++; });
  const send = ws.send.bind(ws);
  ws.send = (d) => { window.__socketOut.push(String(d)); send(d); };
});
const socketIn = (page) => page.evaluate(() => window.__socketIn);
const socketOutTypes = (page) => page.evaluate(() => window.__socketOut.map((d) => {
  try { return JSON.parse(d).t; } catch { return '?'; }
}));
// The statistics line's direct part: the state and the counts of messages
// received and input sent on the channel.
const direct = (page) => page.evaluate(() => {
  const s = document.getElementById('stats').textContent;
  const m = / · UDP: ([^(·]*?)(?: \(кадров (\d+), ввода (\d+)\))?(?: ·|$)/.exec(s);
  return m ? { state: m[1], got: Number(m[2] || 0), sent: Number(m[3] || 0) } : { state: '', got: 0, sent: 0 };
});
// The renderer processes of the browser whose profile lies in `dir`.
function renderers(dir) {
  const procs = fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d)).map((pid) => {
    try {
      return {
        pid: Number(pid),
        ppid: Number(fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')[1]),
        cmd: fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8'),
      };
    } catch {
      return null;
    }
  }).filter(Boolean);
  const ours = new Set(procs.filter((p) => p.cmd.includes(`--user-data-dir=${dir}`)).map((p) => p.pid));
  for (let grew = true; grew;) {
    grew = false;
    for (const p of procs) {
      if (!ours.has(p.pid) && ours.has(p.ppid)) { ours.add(p.pid); grew = true; }
    }
  }
  return procs.filter((p) => ours.has(p.pid) && p.cmd.includes('--type=renderer')).map((p) => p.pid);
}

const waitDirect = (page, state, ms = 20000) => waitPage(page, (want) =>
  document.getElementById('stats').textContent.includes(' · UDP: ' + want), state, ms);

describe('the direct channel with the real agent', { skip }, () => {
  let xvfb, x, win, relay, chrome;
  const agents = [];

  before(async () => {
    xvfb = await startXvfb(`${W}x${H}x24`);
    x = await connectX(xvfb.display);
    win = await x.window(0, 0, W, H);
    x.fill(win, 0, 0, W, H, BASE);
    x.focus(win);
    await x.sync();
    relay = await startRelay();
    chrome = await launch({ direct: true });
  });

  after(async () => {
    if (chrome) await chrome.close();
    for (const a of agents) await a.stop();
    if (relay) await relay.stop();
    if (x) await x.close();
    if (xvfb) await xvfb.stop();
  });

  async function agentFor(t) {
    const a = await startRoadAgent(xvfb.display, relay.agentUrl, { answer: 'allow' });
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
      if (state.agent) e.message += `\n--- agent ---\n${state.agent.out.slice(-6000)}\n${state.agent.err.slice(-3000)}`;
      if (state.logs) e.message += `\n--- page ---\n${state.logs.slice(-40).join('\n')}`;
      e.message += `\n--- relay ---\n${relay.out.slice(-1500)}\n${relay.err.slice(-1500)}`;
      throw e;
    }
  };
  async function connected(t, s) {
    const a = s.agent = await agentFor(t);
    const v = await openViewer(chrome.browser, relay.pageUrl(), { fakeRtc: false });
    t.after(() => v.context.close().catch(() => {}));
    s.logs = v.logs;
    await giveCode(v.page, a.code);
    await waitPage(v.page, () => window.tandro.fulls > 0, null, 20000);
    return { a, ...v };
  }

  it('opens directly: pictures and input take the channel; closing it brings both back through the relay', logged(async (t, s) => {
    const { a, page } = await connected(t, s);
    await waitDirect(page, 'напрямую');
    await a.waitLog('[rtc] КАНАЛ ДАННЫХ ОТКРЫТ (tandro) — ввод и кадры пойдут напрямую');
    await a.waitLog('[rtc] быстрый канал открыт (tandro-fast)');
    assert.match(a.out, /\[rtc\] свой кандидат: candidate:/);

    // A change of the screen reaches the page on the channel alone.
    await watchSocket(page);
    const before = await direct(page);
    x.fill(win, 0, 0, 300, 300, GREEN);
    await x.sync();
    await until(async () => near(await canvasPixel(page, 150, 150), GREEN), 'the green square on the page', 10000);
    await until(async () => (await direct(page)).got > before.got, 'the count of messages on the channel', 5000);
    assert.equal(await socketIn(page), 0, 'no picture through the relay while the channel is open');

    // Input too: the click reaches X, and not through the socket.
    x.events.length = 0;
    const [px, py] = await onPage(page, 400, 250);
    await page.mouse.click(px, py);
    await until(async () => x.events.some((e) => e.type === 'ButtonRelease'), 'the click on X', 10000);
    const press = x.events.find((e) => e.type === 'ButtonPress');
    // The page's picture is scaled: a point may land one pixel off.
    assert.equal(press.detail, 1);
    assert.ok(Math.abs(press.rootX - 400) <= 1 && Math.abs(press.rootY - 250) <= 1, `${press.rootX},${press.rootY}`);
    await a.waitLog('[rtc] первый ввод пришёл напрямую, минуя посредника');
    assert.deepEqual((await socketOutTypes(page)).filter((t) => ['move', 'down', 'up'].includes(t)), []);
    // The statistics line is redrawn once a second.
    await until(async () => (await direct(page)).sent > 0, 'the count of input sent on the channel', 5000);

    // The page closes its channel: the agent empties the slot, and the next
    // picture and click travel through the relay.
    await page.evaluate(() => канал.close());
    await a.waitLog('[rtc] канал данных закрыт (tandro), всё вернётся через посредника');
    await waitDirect(page, 'канал закрыт', 10000);
    const inBefore = await socketIn(page);
    x.fill(win, 0, 0, 300, 300, RED);
    await x.sync();
    await until(async () => near(await canvasPixel(page, 150, 150), RED), 'the red square through the relay', 10000);
    assert.ok(await socketIn(page) > inBefore, 'pictures through the relay again');
    x.events.length = 0;
    await page.mouse.click(px, py);
    await until(async () => x.events.some((e) => e.type === 'ButtonRelease'), 'the click through the relay', 10000);
    assert.ok((await socketOutTypes(page)).includes('down'));
    assert.ok(near(await canvasPixel(page, 600, 600), BASE), 'the rest of the picture unharmed');
  }));

  it('input on the channel passes the same gate as on the relay: nothing acts before the session is open', logged(async (t, s) => {
    const a = s.agent = await agentFor(t);
    a.answer('hold');
    const { page, context, logs } = await openViewer(chrome.browser, relay.pageUrl(), { fakeRtc: false });
    t.after(() => context.close().catch(() => {}));
    s.logs = logs;
    // The page opens its channel as soon as its socket is up, code or not.
    await waitDirect(page, 'напрямую');
    const click = (x, y) => page.evaluate(([x, y]) => {
      for (const t of ['down', 'up']) канал.send(JSON.stringify({ t, btn: 'left', x, y }));
    }, [x, y]);
    x.events.length = 0;
    await click(0.25, 0.25);
    await a.waitLog('[rtc] первый ввод пришёл напрямую, минуя посредника');
    await giveCode(page, a.code);
    await until(() => a.calls() !== '', 'the dialog', 10000);
    await click(0.3, 0.3);  // asking: still shut
    await page.waitForTimeout(500);
    a.answer('allow');
    await waitPage(page, () => window.tandro.fulls > 0, null, 20000);
    await click(0.5, 0.5);
    await until(async () => x.events.some((e) => e.type === 'ButtonRelease'), 'the click once open', 10000);
    const presses = x.events.filter((e) => e.type === 'ButtonPress').map((e) => [e.rootX, e.rootY]);
    assert.deepEqual(presses, [[W / 2, H / 2]], 'only the click made while the session is open');
  }));

  it('a hostile or broken offer or candidate ends nothing; the next real offer still opens the channel', logged(async (t, s) => {
    const { a, page } = await connected(t, s);
    await waitDirect(page, 'напрямую');
    const hostile = [
      { t: 'rtc-offer' },
      { t: 'rtc-offer', sdp: 7 },
      { t: 'rtc-offer', sdp: '' },
      { t: 'rtc-offer', sdp: 'not sdp at all\r\n\0\u0001' },
      { t: 'rtc-offer', sdp: 'v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n' },
      { t: 'rtc-offer', sdp: 'v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n' },
      { t: 'rtc-offer', sdp: 'v=0\r\n' + 'm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n'.repeat(2000) },
      { t: 'rtc-ice' },
      { t: 'rtc-ice', candidate: 'candidate:1 1 udp 1 10.0.0.1 1 typ host' },
      { t: 'rtc-ice', candidate: { candidate: 5 } },
      { t: 'rtc-ice', candidate: { candidate: 'candidate:1 1 udp 1 10.0.0.1 1 typ host', sdpMLineIndex: 99 } },
      { t: 'rtc-ice', candidate: { candidate: 'candidate:1 1 udp 1 10.0.0.1 1 typ host', sdpMid: 'nope' } },
      { t: 'rtc-ice', candidate: { candidate: 'candidate:garbage', sdpMLineIndex: 0 } },
      { t: 'rtc-ice', candidate: { candidate: 'candidate:1 1 udp 1 10.0.0.1 1 typ host\r\na=x', sdpMLineIndex: 0 } },
      { t: 'rtc-ice', candidate: { candidate: 'x'.repeat(100000), sdpMLineIndex: 0 } },
      { t: 'rtc-ice', candidate: { candidate: 'candidate:1 1 udp 1 999.1.1.1 70000 typ host', sdpMLineIndex: 0 } },
    ];
    await page.evaluate((list) => {
      const ws = window.__sockets[window.__sockets.length - 1].ws;
      for (const m of list) ws.send(JSON.stringify(m));
    }, hostile);
    await a.waitLog('[rtc] кандидат оператора не принят: добавить кандидата', 20000);
    // Every broken offer was refused on its own, with the failing step named.
    await until(() => (a.err.match(/\[rtc\] прямое соединение не поднялось: разобрать предложение/g) || []).length >= 4,
      'the refused offers', 30000);
    assert.ok(a.err.includes('[rtc] кандидат не разобрался:'));

    // The agent, its link and the session live on: a picture still arrives,
    // and a reload makes a new direct connection.
    x.fill(win, 0, 0, 300, 300, GREEN);
    await x.sync();
    await until(async () => near(await canvasPixel(page, 150, 150), GREEN), 'a picture after the hostile messages', 15000);
    assert.equal(a.process.exitCode, null);
    // A reload within the minute comes back without the code.
    await page.reload();
    await waitDirect(page, 'напрямую');
    x.fill(win, 0, 0, 300, 300, RED);
    await x.sync();
    await until(async () => near(await canvasPixel(page, 150, 150), RED), 'a picture on the new channel', 15000);
  }));

  it('a stalled channel is given up within its second: budget halved, everything through the relay', logged(async (t, s) => {
    const { a, page } = await connected(t, s);
    await waitDirect(page, 'напрямую');
    await a.waitLog('[rtc] КАНАЛ ДАННЫХ ОТКРЫТ (tandro)');
    // A screen that keeps changing: squares of random colours all over it.
    let noisy = true;
    const noise = (async () => {
      while (noisy) {
        for (let y = 0; y < H; y += 32) {
          for (let x0 = 0; x0 < W; x0 += 32) {
            x.fill(win, x0, y, 32, 32, [0, 1, 2].map(() => Math.floor(Math.random() * 256)));
          }
        }
        await x.sync();
        await new Promise((r) => setTimeout(r, 100));
      }
    })();
    t.after(async () => { noisy = false; await noise; });
    const got = (await direct(page)).got;
    await until(async () => (await direct(page)).got > got + 5, 'the noise on the channel', 15000);

    // The page's process stops: nothing on the channel is taken any more.
    const stopped = renderers(chrome.tmp);
    assert.ok(stopped.length > 0, 'the page\'s renderer');
    for (const pid of stopped) process.kill(pid, 'SIGSTOP');
    try {
      await a.waitLog('[rtc] напрямую не ушло, возвращаюсь на посредника: не ответил за секунду — считаю мёртвым', 30000);
    } finally {
      for (const pid of stopped) process.kill(pid, 'SIGCONT');
    }
    assert.match(a.out, /\[budget\] затор, снижаю: \d+ КБ\/с -> \d+ КБ\/с/);

    // Pictures come through the relay from then on, the channel left unused.
    noisy = false;
    await noise;
    await watchSocket(page);
    // (A single change right after the stall is at times not captured at
    // all, the agent finding no changed tile; the next one is: so the screen
    // changes until the page shows the change.)
    let shown = false;
    for (let i = 0; i < 6 && !shown; i++) {
      const colour = i % 2 ? RED : GREEN;
      x.fill(win, 0, 0, W, H, colour);
      await x.sync();
      shown = await until(async () => near(await canvasPixel(page, 640, 400), colour), 'the change', 4000)
        .then(() => true, () => false);
    }
    assert.ok(shown, `a change through the relay (socket messages ${await socketIn(page)})`);
    assert.ok(await socketIn(page) > 0);
  }));

  it('an operator who leaves and a relay that goes away take the sessions with them: the connections\' elements and threads go', logged(async (t, s) => {
    const a = s.agent = await agentFor(t);
    const threads = () => Number(/Threads:\s+(\d+)/.exec(fs.readFileSync(`/proc/${a.pid()}/status`, 'utf8'))[1]);
    const names = () => fs.readdirSync(`/proc/${a.pid()}/task`).map((id) => {
      try { return fs.readFileSync(`/proc/${a.pid()}/task/${id}/comm`, 'utf8').trim(); } catch { return ''; }
    }).sort().join(' ');
    const before = threads();
    // Two threads stay once made, one each per process: the stack's clock
    // and GLib's worker ("gmain"); the connections' own go, and idle threads
    // of the stack's pools end after 15 s.
    const back = async (what, during) => {
      try {
        await until(() => threads() <= before + 2, what, 40000);
      } catch (e) {
        e.message += ` (${before} before, ${during} with the session, now ${threads()}: ${names()})`;
        throw e;
      }
    };
    const opened = async () => {
      const v = await openViewer(chrome.browser, relay.pageUrl(), { fakeRtc: false });
      t.after(() => v.context.close().catch(() => {}));
      s.logs = v.logs;
      // Pictures on the channel too: a connection that carried data must go as well.
      await giveCode(v.page, a.code);
      await waitPage(v.page, () => window.tandro.fulls > 0, null, 20000);
      await waitDirect(v.page, 'напрямую');
      x.fill(win, 0, 0, 300, 300, [Math.floor(Math.random() * 256), 10, 10]);
      await x.sync();
      await until(async () => (await direct(v.page)).got > 1, 'pictures on the channel', 10000);
      const during = threads();
      assert.ok(during >= before + 2, `threads ${before} -> ${during}`);
      return { ...v, during };
    };

    const first = await opened();
    await first.context.close();
    await a.waitLog('[link] оператор ушёл, разрешение сброшено');
    await back('the threads back after the operator left', first.during);

    const second = await opened();
    const port = relay.port;
    await relay.stop();
    await a.waitLog('[link] посредник закрыл связь, переподключаюсь');
    await back('the threads back after the relay went', second.during);
    t.diagnostic(`threads: ${before} before, ${first.during} and ${second.during} with a session, ${threads()} after: ${names()}`);
    relay = await startRelay({ port });
  }));
});

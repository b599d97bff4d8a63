// The page's half of the direct connection, driven through a stand-in peer
// connection: signalling, channel states, the input road, piece reassembly on
// both channels, key-frame requests, the path found, and tear-down. One test
// uses the browser's own RTCPeerConnection with no network.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, text, counters, pixel, waitPage } from './lib/browser.js';
import { viewer } from './lib/session.js';
import { until } from './lib/server.js';
import { rec, message, png, reliablePieces, fastPieces } from './lib/records.js';

let chrome;
before(async () => { chrome = await launch(); });
after(async () => { await chrome.close(); });

const GREY = [90, 90, 90];
const RED = [220, 20, 20];
const GREEN = [20, 200, 40];
const TURN = [{ urls: ['turn:turn.example.test:3478'], username: 'u', credential: 'p' }];

// Page-side handles on the stand-in: peer i, its channel 0 ("tandro") or 1 ("tandro-fast").
const pc = (page, i, fn, arg) => page.evaluate(([i, src, arg]) => {
  const p = window.__pcs[i];
  return new Function('pc', 'arg', src)(p, arg);   // eslint-disable-line no-new-func
}, [i, fn, arg]);
const deliver = (page, i, channel, pieces) => page.evaluate(([i, ch, pieces]) => {
  for (const b of pieces) window.__pcs[i].channels[ch]._message(b);
}, [i, channel, pieces.map((b) => Array.from(b))]);
const sentOnChannel = (page, i) => page.evaluate((i) =>
  window.__pcs[i].channels[0].sent.map((s) => JSON.parse(s)), i);
const statsLine = async (page) => {
  await page.clock.runFor(1000);
  return text(page, 'stats');
};

async function started(options = {}) {
  const v = await viewer(chrome.browser, { clock: true, ice: TURN, ...options });
  await v.c.waitCount('rtc-offer', 1);
  return v;
}

describe('signalling and channel states', () => {
  it('offers once per socket with the servers from /api/ice, passes candidates both ways, shows the state', async (t) => {
    const v = await started();
    t.after(v.close);
    const { page, c, logs } = v;
    assert.deepEqual(c.of('rtc-offer'), [{ t: 'rtc-offer', sdp: 'v=0 test-offer 0' }]);
    assert.deepEqual(await pc(page, 0, 'return pc.config'), { iceServers: TURN });
    assert.deepEqual(await pc(page, 0, 'return pc.channels.map((c) => [c.label, c.options, c.binaryType])'), [
      ['tandro', {}, 'arraybuffer'],
      ['tandro-fast', { ordered: false, maxRetransmits: 0 }, 'arraybuffer'],
    ]);
    assert.match(await statsLine(page), / · UDP: договариваемся$/);

    // Local candidates go out through the socket; the end-of-gathering one does not.
    const cand = { candidate: 'candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host', sdpMid: '0', sdpMLineIndex: 0, usernameFragment: 'f' };
    await pc(page, 0, 'pc._candidate(arg); pc._candidate({ candidate: "" }); pc._candidate(null)', cand);
    await c.waitCount('rtc-ice', 1);
    await page.waitForTimeout(50);
    assert.deepEqual(c.of('rtc-ice'), [{ t: 'rtc-ice', candidate: cand }]);

    // The agent's answer and candidates; a bad one is only a warning.
    c.sendJSON({ t: 'rtc-answer', sdp: 'v=0 answer' });
    c.sendJSON({ t: 'rtc-ice', candidate: { candidate: 'candidate:2 1 udp 1 127.0.0.1 1 typ host', sdpMid: '0' } });
    c.sendJSON({ t: 'rtc-ice', candidate: { candidate: 'bad' } });
    c.sendText('not json at all');
    await until(() => logs.some((l) => l.startsWith('[rtc] кандидат агента не принят:')), 'the warning');
    assert.deepEqual(await pc(page, 0, 'return pc.remote'), { type: 'answer', sdp: 'v=0 answer' });
    assert.equal(await pc(page, 0, 'return pc.candidates.length'), 1);
    assert.ok(logs.includes('[rtc] ответ агента принят'));

    // Connection states other than "connected" are shown by name.
    await pc(page, 0, 'pc._state("connecting")');
    assert.match(await statsLine(page), / · UDP: connecting$/);
    await pc(page, 0, 'pc._state("connected")');
    assert.match(await statsLine(page), / · UDP: connecting$/);
    await pc(page, 0, 'pc._state("failed")');
    assert.match(await statsLine(page), / · UDP: failed$/);
  });

  it('an offer that gets no answer ends in words after 15 s; an answered one is left alone', async (t) => {
    const v = await started();
    t.after(v.close);
    const { page, c, server } = v;
    await page.clock.runFor(13_000);
    assert.match(await statsLine(page), / · UDP: договариваемся$/);
    // The line is rewritten on whole seconds; the wait ends at 15 s.
    await page.clock.runFor(1000);
    assert.match(await statsLine(page), / · UDP: нет ответа, работаем без него$/);

    // The next socket's offer is answered and its connection moves on. The
    // clock moves only once the page has seen the close, or the reconnect's
    // timer would be set after the time it waited for had passed.
    c.close();
    await waitPage(page, () => window.__sockets[0].ws.readyState === 3);
    await page.clock.runFor(500);
    const again = await server.nth(2);
    await again.waitCount('rtc-offer', 1);
    again.sendJSON({ t: 'rtc-answer', sdp: 'v=0 answer' });
    await until(async () => (await pc(page, 1, 'return pc.remote')) !== null, 'the answer');
    await pc(page, 1, 'pc._state("connecting")');
    await page.clock.runFor(20_000);
    assert.match(await statsLine(page), / · UDP: connecting$/);
  });

  it('the reliable channel takes the input while open, asks for a picture when it opens and closes', async (t) => {
    const v = await started();
    t.after(v.close);
    const { page, c } = v;
    c.sendBinary(message(rec.full(100, 100, png(100, 100, GREY))));
    await waitPage(page, () => window.tandro.fulls === 1);
    await pc(page, 0, 'pc.stats = [' +
      '{ id: "p1", type: "candidate-pair", state: "succeeded", localCandidateId: "l1", remoteCandidateId: "r1" },' +
      '{ id: "l1", type: "local-candidate", candidateType: "relay" },' +
      '{ id: "r1", type: "remote-candidate", candidateType: "host" }]');
    await pc(page, 0, 'pc.channels[0]._open(); pc.channels[1]._open()');
    await c.waitCount('refresh', 2);
    await until(async () => (await text(page, 'stats')) !== '' && (await statsLine(page)).includes('через ретранслятор'), 'the path');

    // Input goes by the channel; codes, clipboard and files stay on the socket.
    const box = await page.locator('#screen').boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await page.keyboard.press('Tab');
    await page.evaluate(() => window.__tandroСочетание(['ControlLeft']));
    await page.click('#cad');
    await page.evaluate(() => window.забрать('/etc/hostname'));
    await page.clock.runFor(40);
    const onChannel = await sentOnChannel(page, 0);
    // Tab down and up, the combination, the four releases as the button takes the focus.
    assert.deepEqual(onChannel.map((m) => m.t),
      ['down', 'up', 'key', 'key', 'key', 'key', 'key', 'key', 'key', 'key', 'sas', 'move']);
    assert.deepEqual(c.texts.filter((m) => ['down', 'up', 'key', 'sas', 'move'].includes(m.t)), []);
    await c.waitCount('file-get', 1);
    assert.match(await statsLine(page), /через ретранслятор \(кадров 0, ввода 12\)$/);

    // A send that throws falls back to the socket.
    await pc(page, 0, 'pc.channels[0].failSends = true');
    await page.evaluate(() => window.__tandroСочетание(['F5']));
    await c.waitCount('key', 2);

    // Closed: back to the socket, with a picture request.
    await pc(page, 0, 'pc.channels[0].failSends = false; pc.channels[0]._close()');
    assert.match(await statsLine(page), / · UDP: канал закрыт/);
    await page.clock.runFor(1000);
    await pc(page, 0, 'pc.channels[0]._close()');
    await c.waitCount('refresh', 3);
    await page.evaluate(() => window.__tandroСочетание(['F6']));
    await c.waitCount('key', 4);
  });

  it('a direct path reads "напрямую"; a failed start reads "недоступно" and the socket carries on', async (t) => {
    const v = await started();
    t.after(v.close);
    const { page, c, logs } = v;
    await pc(page, 0, 'pc.stats = [' +
      '{ id: "p0", type: "candidate-pair", state: "failed", nominated: false, localCandidateId: "l0", remoteCandidateId: "r0" },' +
      '{ id: "p1", type: "candidate-pair", state: "in-progress", nominated: true, localCandidateId: "l1", remoteCandidateId: "r1" },' +
      '{ id: "l0", type: "local-candidate", candidateType: "relay" }, { id: "r0", type: "remote-candidate", candidateType: "relay" },' +
      '{ id: "l1", type: "local-candidate", candidateType: "srflx" }, { id: "r1", type: "remote-candidate", candidateType: "host" }]');
    await pc(page, 0, 'pc.channels[0]._open()');
    assert.match(await statsLine(page), / · UDP: напрямую$/);

    await page.evaluate(() => { window.__rtcFailOffer = true; });
    c.close();
    await waitPage(page, () => window.__sockets[0].ws.readyState === 3);
    await page.clock.runFor(500);
    const second = await v.server.nth(2);
    await second.waitCount('refresh', 1);
    await until(() => logs.some((l) => l.startsWith('[rtc] прямое соединение не начато:')), 'the warning');
    assert.match(await statsLine(page), / · UDP: недоступно$/);
    assert.equal(second.of('rtc-offer').length, 0);
    second.sendBinary(message(rec.full(8, 8, png(8, 8, GREY))));
    await waitPage(page, () => window.tandro.fulls === 1);
  });

  it('tear-down on socket close forgets the peer, and a new socket makes a new one', async (t) => {
    const v = await started();
    t.after(v.close);
    const { page, c, server } = v;
    await pc(page, 0, 'pc.channels[0]._open()');
    await deliver(page, 0, 0, [Buffer.from([2, 1, 2, 3])]);   // half a message
    c.close();
    await waitPage(page, () => window.__sockets[0].ws.readyState === 3);
    assert.equal(await pc(page, 0, 'return pc.closed'), true);
    // The closed channels' late events change nothing.
    await page.clock.runFor(1);
    const line = await statsLine(page);
    assert.ok(!line.includes('UDP'), line);

    await page.clock.runFor(500);
    const second = await server.nth(2);
    await second.waitCount('rtc-offer', 1);
    assert.deepEqual(second.of('rtc-offer'), [{ t: 'rtc-offer', sdp: 'v=0 test-offer 1' }]);
    // A tail from the old channel must not stick to the first message on the new one.
    await pc(page, 1, 'pc.channels[0]._open()');
    await deliver(page, 1, 0, reliablePieces(message(rec.full(8, 8, png(8, 8, GREY))), 30).slice(1));
    await page.clock.runFor(1);
    assert.equal((await counters(page)).fulls, 0);
  });
});

describe('reassembly', () => {
  it('reliable pieces join into messages; a first piece drops an unfinished one; broken ones ask for a picture', async (t) => {
    const v = await started();
    t.after(v.close);
    const { page, c, logs } = v;
    await pc(page, 0, 'pc.channels[0]._open()');
    await c.waitCount('refresh', 2);
    await page.clock.runFor(1000);

    const first = message(rec.full(64, 64, png(64, 64, GREY)));
    const pieces = reliablePieces(first, 50);
    assert.ok(pieces.length > 3);
    await deliver(page, 0, 0, pieces);
    await waitPage(page, () => window.tandro.fulls === 1);

    // An abandoned message: its head arrives, then a new message starts.
    const red = message(rec.patch(0, 0, 8, 8, png(8, 8, RED)));
    const green = message(rec.patch(0, 0, 8, 8, png(8, 8, GREEN)));
    const abandoned = reliablePieces(red, 40);
    await deliver(page, 0, 0, [...abandoned.slice(0, 2), ...reliablePieces(green, 40), Buffer.alloc(0)]);
    await waitPage(page, () => window.tandro.patches === 1);
    assert.deepEqual(await pixel(page, 4, 4), [...GREEN, 255]);

    // A piece without the first bit is appended to what is buffered.
    const [head, ...rest] = reliablePieces(red, 40);
    await deliver(page, 0, 0, [head]);
    await deliver(page, 0, 0, rest);
    await waitPage(page, () => window.tandro.patches === 2);
    assert.deepEqual(await pixel(page, 4, 4), [...RED, 255]);

    // A message that does not decode: warning and a throttled full-picture request.
    await deliver(page, 0, 0, [Buffer.from([3, 99, 1, 2])]);
    await until(() => logs.some((l) => l.startsWith('посылка из канала не разобралась:')), 'the warning');
    await c.waitCount('refresh', 3);
    assert.match(await statsLine(page), /\(кадров 4, ввода 0\)$/);
  });

  it('fast frames: whole ones apply once, duplicates and malformed pieces are ignored, broken ones ask for a key frame at most every 500 ms', async (t) => {
    const v = await started();
    t.after(v.close);
    const { page, c } = v;
    await pc(page, 0, 'pc.channels[0]._open(); pc.channels[1]._open()');
    c.sendBinary(message(rec.full(64, 64, png(64, 64, GREY))));
    await waitPage(page, () => window.tandro.fulls === 1);
    const keyframes = async () => (await sentOnChannel(page, 0)).filter((m) => m.t === 'keyframe').length;
    const patch = (colour) => message(rec.patch(0, 0, 16, 16, png(16, 16, colour)));

    // Frame 258 (little-endian 0x02 0x01), three pieces out of order with a repeat.
    const whole = fastPieces(258, patch(RED), 40);
    assert.equal(whole.length >= 3, true);
    const malformed = [
      Buffer.from([2, 1, 0, 3]),                       // header only
      Buffer.from([2, 1, 0, 0, 9, 9]),                 // count 0
      Buffer.from([2, 1, whole.length, whole.length, 9]), // index equal to the count
    ];
    await deliver(page, 0, 1, [whole[2], whole[0], ...malformed, whole[0], ...whole.slice(1)]);
    await waitPage(page, () => window.tandro.patches === 1);
    assert.deepEqual(await pixel(page, 4, 4), [...RED, 255]);
    await deliver(page, 0, 1, [whole[1]]);               // a late duplicate starts a new, never-finished frame
    await page.clock.runFor(600);

    // Frame 7 loses a piece; frame 8 starts: 7 (and the stray 258) are broken, one request.
    const seven = fastPieces(7, patch(GREEN), 40);
    await deliver(page, 0, 1, [seven[0], seven[1]]);
    const eight = fastPieces(8, patch(GREEN), 40);
    await deliver(page, 0, 1, [eight[0]]);
    assert.equal(await keyframes(), 1);
    // Frame 9 breaks 8 within 500 ms: counted, not asked again.
    await page.clock.runFor(499);
    const nine = fastPieces(9, patch(GREEN), 40);
    await deliver(page, 0, 1, [nine[0]]);
    assert.equal(await keyframes(), 1);
    assert.match(await statsLine(page), / · видео потеряно 3$/);
    // Later, the next broken frame asks again.
    await deliver(page, 0, 1, fastPieces(10, patch(GREEN), 40).slice(0, 1));
    assert.equal(await keyframes(), 2);
    assert.equal(c.of('keyframe').length, 0, 'key frame requests take the input road');
    assert.equal((await counters(page)).patches, 1);

    // Closing the fast channel drops unfinished frames.
    await pc(page, 0, 'pc.channels[1]._close()');
    await deliver(page, 0, 1, fastPieces(10, patch(GREEN), 40).slice(1));
    await page.clock.runFor(1);
    assert.equal((await counters(page)).patches, 1);
  });
});

describe('the browser\'s own peer connection', () => {
  it('from the local server: default STUN server, a real offer, and the state reads "договариваемся" at first', async (t) => {
    const v = await viewer(chrome.browser, { fakeRtc: false, ice: null, wsPath: '/ws' });
    t.after(v.close);
    const { page, c } = v;
    const [offer] = await c.waitCount('rtc-offer', 1);
    assert.match(offer.sdp, /^v=0\r\n/);
    assert.match(offer.sdp, /m=application .* webrtc-datachannel/);
    const configs = await page.evaluate(() => window.__pcConfigs);
    assert.equal(configs.length, 1);
    assert.equal(configs[0].iceServers.length, 1);
    assert.match([].concat(configs[0].iceServers[0].urls)[0], /^stun:[a-z0-9.-]+:3478$/);
    await page.waitForTimeout(1100);
    assert.match(await text(page, 'stats'), / · UDP: договариваемся$/);
    assert.deepEqual(v.foreign, []);
  });
});

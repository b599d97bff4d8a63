// Figures of the direct channel with every real piece (not a test: it asserts
// nothing and prints what it measured). tandro-relay and the real agent on a
// private 1920x1080 Xvfb with an xterm, pages in headless Chromium with their
// own RTCPeerConnection:
//   - offer to open: from the page's "rtc-offer" leaving its socket to the
//     page's reliable channel opening, over CONNECTS (10) connections;
//   - keystroke to picture: from the page's keydown to the first picture
//     message after it, typing in the terminal, KEYS (40) keys with the
//     channel open and KEYS with it closed (everything through the relay),
//     side by side; bytes received on each road; the agent's CPU meanwhile;
//   - the agent's memory and threads with no session, with one and three
//     direct sessions, and after CYCLES (100) connect/leave cycles.
// Run inside a private network namespace with an address besides loopback
// (as root: xterm cannot take its terminal in a user namespace):
//   TANDRO_AGENT=build-test/tandro-agent TANDRO_RELAY=build-test/relay/tandro-relay \
//     unshare -n bash -c 'ip link set lo up && ip link add v0 type veth peer name v1 &&
//       ip addr add 10.99.0.1/24 dev v0 && ip link set v0 up && ip link set v1 up &&
//       ip route add default dev v0 && node tests/browser/figures/rtc_road.js'
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { launch, openViewer, waitPage } from '../lib/browser.js';
import { startRelay, startRoadAgent } from '../lib/relay_road.js';
import { startXvfb, track, stop } from '../lib/x11.js';

const KEYS = Number(process.env.KEYS || 40);
const CONNECTS = Number(process.env.CONNECTS || 10);
const CYCLES = Number(process.env.CYCLES || 100);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const hz = 100;  // USER_HZ on Linux
const cpuMs = (pid) => {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(f[11]) + Number(f[12])) * 1000 / hz;
};
const status = (pid, key) => Number(new RegExp(`${key}:\\s+(\\d+)`).exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
// The agent's threads by name, most common first.
const threadNames = (pid) => {
  const n = new Map();
  for (const t of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const name = fs.readFileSync(`/proc/${pid}/task/${t}/comm`, 'utf8').trim();
      n.set(name, (n.get(name) || 0) + 1);
    } catch { /* ended meanwhile */ }
  }
  return [...n].sort((a, b) => b[1] - a[1]).map(([k, v]) => `${k}×${v}`).join(' ');
};
const pct = (xs, p) => xs.slice().sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(p * xs.length))];
const ms = (v) => (Number.isFinite(v) ? `${v.toFixed(1)} мс` : '—');

// Page side: every picture message's arrival (socket or reliable channel)
// with its road and size, every keydown's time.
function probe() {
  if (window.__arrivals) return;
  window.__arrivals = [];
  window.__keys = [];
  const fromSocket = window.приСообщении;
  window.приСообщении = (data, n) => {
    if (typeof data !== 'string') window.__arrivals.push([performance.now(), data.byteLength, 'relay']);
    fromSocket(data, n);
  };
  const fromChannel = window.приниматьНадёжно;
  window.приниматьНадёжно = (data) => {
    const b = new Uint8Array(data);
    if (b.length && (b[0] & 1)) window.__arrivals.push([performance.now(), b.length, 'direct']);
    fromChannel(data);
  };
  document.addEventListener('keydown', () => window.__keys.push(performance.now()), true);
}

const xvfb = await startXvfb('1920x1080x24');
const xterm = track(spawn('xterm', ['-geometry', '200x60+0+0', '-fa', 'DejaVu Sans Mono', '-fs', '10', '-e', 'bash', '--norc'],
  { env: { ...process.env, DISPLAY: xvfb.display }, stdio: 'ignore' }));
const relay = await startRelay();
const agent = await startRoadAgent(xvfb.display, relay.agentUrl, { answer: 'allow' });
await agent.waitLog('[link] на связи с посредником');
const pid = agent.pid();
const chrome = await launch({ direct: true });
await sleep(2000);
const idle = { rss: status(pid, 'VmRSS'), threads: status(pid, 'Threads') };

// One operator: the page, the code, the picture, and (when `direct`) the
// channel open. Returns the page and the offer-to-open time.
async function operator(direct = true) {
  let offerAt = 0;
  let openAt = 0;
  const watch = (page) => {
    page.on('websocket', (ws) => ws.on('framesent', (f) => {
      if (typeof f.payload === 'string' && f.payload.includes('"rtc-offer"')) offerAt = performance.now();
    }));
    page.on('console', (m) => { if (m.text() === '[rtc] канал данных открыт') openAt = performance.now(); });
  };
  const v = await openViewer(chrome.browser, relay.pageUrl(),
    { viewport: { width: 1920, height: 1080 }, fakeRtc: false, beforeLoad: watch });
  await v.page.waitForSelector('#кодовое:not([hidden])', { timeout: 15000 });
  await v.page.fill('#кодполе', agent.code);
  await v.page.press('#кодполе', 'Enter');
  await waitPage(v.page, () => window.tandro.fulls > 0, null, 20000);
  if (direct) {
    await waitPage(v.page, () => document.getElementById('stats').textContent.includes('UDP: напрямую'), null, 20000);
  }
  return { ...v, openMs: openAt && offerAt ? openAt - offerAt : NaN };
}

// Keys typed into the terminal from page `v`; keystroke-to-picture times.
async function typing(v, road) {
  await v.page.evaluate(probe);
  const box = await v.page.evaluate(() => document.getElementById('screen').getBoundingClientRect().toJSON());
  await v.page.mouse.click(box.x + 20, box.y + 20);
  await sleep(500);
  await v.page.evaluate(() => { window.__arrivals.length = 0; window.__keys.length = 0; });
  const cpu0 = cpuMs(pid);
  const t0 = performance.now();
  for (let i = 0; i < KEYS; i++) {
    await v.page.keyboard.press(i % 10 === 9 ? 'Enter' : 'KeyA');
    await sleep(120);
  }
  await sleep(800);
  const wall = performance.now() - t0;
  const cpu = cpuMs(pid) - cpu0;
  const { arrivals, keys } = await v.page.evaluate(() => ({ arrivals: window.__arrivals, keys: window.__keys }));
  const lat = [];
  for (const k of keys) {
    const a = arrivals.find(([t]) => t > k);
    if (a) lat.push(a[0] - k);
  }
  const bytes = arrivals.reduce((s, [, n]) => s + n, 0);
  const roads = [...new Set(arrivals.map(([, , r]) => r))].join('+');
  console.log(`${road}: клавиша→картинка медиана ${ms(pct(lat, 0.5))}, p90 ${ms(pct(lat, 0.9))}, макс ${ms(Math.max(...lat))} ` +
    `(${lat.length} из ${keys.length}); посылок ${arrivals.length} (${roads}), ${(bytes / 1024).toFixed(0)} КБ; ` +
    `ЦП агента ${(100 * cpu / wall).toFixed(1)} %`);
}

try {
  // Offer to open.
  const opens = [];
  let notOpened = 0;
  for (let i = 0; i < CONNECTS; i++) {
    try {
      const v = await operator();
      opens.push(v.openMs);
      await v.context.close();
    } catch (e) {
      notOpened++;
    }
    await sleep(300);
  }
  console.log(`предложение→канал открыт: медиана ${ms(pct(opens, 0.5))}, мин ${ms(Math.min(...opens))}, ` +
    `макс ${ms(Math.max(...opens))} (${CONNECTS} соединений, не открылось ${notOpened}; первое ${ms(opens[0])})`);

  // Keystroke to picture, channel then relay, on the same page.
  const v = await operator();
  await typing(v, 'канал');
  await v.page.evaluate(() => канал.close());
  await waitPage(v.page, () => document.getElementById('stats').textContent.includes('UDP: канал закрыт'), null, 10000);
  await typing(v, 'посредник');
  await v.context.close();
  await sleep(3000);

  // Memory and threads per session.
  const one = await operator();
  await sleep(2000);
  const withOne = { rss: status(pid, 'VmRSS'), threads: status(pid, 'Threads') };
  const more = [await operator(), await operator()];
  await sleep(2000);
  const withThree = { rss: status(pid, 'VmRSS'), threads: status(pid, 'Threads') };
  for (const o of [one, ...more]) await o.context.close();
  await sleep(4000);
  const before = { rss: status(pid, 'VmRSS'), threads: status(pid, 'Threads') };
  console.log(`память агента: без сеансов ${idle.rss} КБ (${idle.threads} потоков), с одним прямым ${withOne.rss} КБ ` +
    `(${withOne.threads}), с тремя ${withThree.rss} КБ (${withThree.threads}), после их ухода ${before.rss} КБ (${before.threads})`);

  // Connect/leave cycles.
  const c0 = performance.now();
  const cpu0 = cpuMs(pid);
  let failed = 0;
  for (let i = 0; i < CYCLES; i++) {
    try {
      const o = await operator();
      await o.context.close();
    } catch (e) {
      failed++;
      for (const c of chrome.browser.contexts()) await c.close().catch(() => {});
    }
  }
  const wall = performance.now() - c0;
  const cpu = cpuMs(pid) - cpu0;
  await sleep(5000);
  const after = { rss: status(pid, 'VmRSS'), threads: status(pid, 'Threads') };
  await sleep(55000);
  const later = { rss: status(pid, 'VmRSS'), threads: status(pid, 'Threads') };
  console.log(`через минуту: ${later.rss} КБ, потоков ${later.threads}: ${threadNames(pid)}`);
  console.log(`${CYCLES} подключений и уходов (${failed} не открыли канал): ${(wall / CYCLES).toFixed(0)} мс на цикл, ` +
    `ЦП агента ${(cpu / CYCLES).toFixed(0)} мс на цикл; память ${before.rss} → ${after.rss} КБ, ` +
    `потоков ${before.threads} → ${after.threads}`);
} finally {
  await chrome.close();
  await agent.stop();
  await relay.stop();
  await stop(xterm);
  await xvfb.stop();
}

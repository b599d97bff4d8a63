// Figures of the relay road with every real piece (not a test: it asserts
// nothing and prints what it measured). tandro-relay and the real agent on a
// private 1920x1080 Xvfb with an xterm, pages in headless Chromium:
//   - keystroke to picture: from the page's keydown to the first picture
//     message after it, typing in the terminal and pressing Enter at the
//     bottom of a full terminal (the whole screen scrolls by a line), with one
//     and with three operators watching; bytes each page received; the
//     agent's and the relay's CPU meanwhile;
//   - a file of FILE_MIB (100) MiB sent from the page and one of FETCH_MIB
//     (60: a fetch stops at 64 MiB) fetched to it: MB/s, the agent's CPU and
//     its peak resident memory.
// Run inside a private network namespace:
//   TANDRO_AGENT=build-test/tandro-agent TANDRO_RELAY=build-test/relay/tandro-relay \
//     unshare -n bash -c 'ip link set lo up && node tests/browser/figures/relay_road.js'
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { launch, openViewer, waitPage } from '../lib/browser.js';
import { startRelay, startRoadAgent } from '../lib/relay_road.js';
import { startXvfb, track, stop } from '../lib/x11.js';

const KEYS = Number(process.env.KEYS || 40);
const FILE_MIB = Number(process.env.FILE_MIB || 100);
const FETCH_MIB = Number(process.env.FETCH_MIB || 60);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const hz = 100;  // USER_HZ on Linux
const cpuMs = (pid) => {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(f[11]) + Number(f[12])) * 1000 / hz;
};
const status = (pid, key) => Number(new RegExp(`${key}:\\s+(\\d+)`).exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
const pct = (xs, p) => xs.slice().sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(p * xs.length))];

// Page side: every binary message's arrival time and size, every keydown's time.
function probe() {
  window.__arrivals = [];
  window.__keys = [];
  const handle = window.приСообщении;
  window.приСообщении = (data, n) => {
    if (typeof data !== 'string') window.__arrivals.push([performance.now(), data.byteLength]);
    handle(data, n);
  };
  document.addEventListener('keydown', () => window.__keys.push(performance.now()), true);
}

const xvfb = await startXvfb('1920x1080x24');
const xterm = track(spawn('xterm', ['-geometry', '200x60+0+0', '-fa', 'DejaVu Sans Mono', '-fs', '10', '-e', 'bash', '--norc'],
  { env: { ...process.env, DISPLAY: xvfb.display }, stdio: 'ignore' }));
const relay = await startRelay();
const agent = await startRoadAgent(xvfb.display, relay.agentUrl, { answer: 'allow' });
await agent.waitLog('[link] на связи с посредником');
const chrome = await launch();
const pages = [];

async function operator() {
  const v = await openViewer(chrome.browser, relay.pageUrl(), { viewport: { width: 1920, height: 1080 } });
  await v.page.waitForSelector('#кодовое:not([hidden])', { timeout: 15000 });
  await v.page.fill('#кодполе', agent.code);
  await v.page.press('#кодполе', 'Enter');
  await waitPage(v.page, () => window.tandro.fulls > 0, null, 20000);
  await v.page.evaluate(probe);
  pages.push(v);
  return v;
}

// Presses `key` KEYS times on the first page, 150 ms apart; per press, the
// delay to the first picture message after it on each page.
async function run(label, key) {
  const typist = pages[0].page;
  await typist.locator('#screen').click({ position: { x: 400, y: 300 } });
  await sleep(1000);
  for (const v of pages) await v.page.evaluate(() => { window.__arrivals.length = 0; window.__keys.length = 0; });
  const cpu0 = [cpuMs(agent.pid()), cpuMs(relay.process.pid)];
  const t0 = Date.now();
  for (let i = 0; i < KEYS; i++) {
    await typist.keyboard.press(key === 'letters' ? String.fromCharCode(97 + (i % 26)) : 'Enter');
    await sleep(150);
  }
  await sleep(1000);
  const wall = Date.now() - t0;
  const cpu = [cpuMs(agent.pid()) - cpu0[0], cpuMs(relay.process.pid) - cpu0[1]];
  const keys = await typist.evaluate(() => window.__keys);
  const out = [];
  for (const v of pages) {
    const arrivals = await v.page.evaluate(() => window.__arrivals);
    const delays = [];
    // The keydowns happened on the typist's clock; every page runs in the
    // same browser process, whose performance.now() origins differ by page:
    // compare through the wall clock each page reports.
    const offset = await v.page.evaluate(() => performance.timeOrigin);
    const typistOrigin = await typist.evaluate(() => performance.timeOrigin);
    for (const k of keys) {
      const at = k + typistOrigin - offset;
      const next = arrivals.find(([t]) => t > at);
      if (next) delays.push(next[0] - at);
    }
    out.push({
      delays, bytes: arrivals.reduce((s, [, b]) => s + b, 0), messages: arrivals.length,
    });
  }
  const d = out[0].delays;
  console.log(`${label} (${pages.length} operator${pages.length > 1 ? 's' : ''}, ${KEYS} presses): ` +
    `keystroke→picture median ${pct(d, 0.5).toFixed(1)} ms, p90 ${pct(d, 0.9).toFixed(1)} ms, max ${Math.max(...d).toFixed(1)} ms; ` +
    `per page ${out.map((o) => `${(o.bytes / 1024).toFixed(0)} KiB/${o.messages} msgs`).join(', ')}` +
    (out.length > 1 ? `; other pages median ${out.slice(1).map((o) => pct(o.delays, 0.5).toFixed(1)).join(', ')} ms` : '') +
    `; CPU over ${(wall / 1000).toFixed(1)} s: agent ${cpu[0].toFixed(0)} ms (${(cpu[0] / wall * 100).toFixed(1)}%), ` +
    `relay ${cpu[1].toFixed(0)} ms (${(cpu[1] / wall * 100).toFixed(1)}%)`);
}

try {
  const first = await operator();
  if (!process.env.FILES_ONLY) {
  // Fill the terminal so that each Enter scrolls the whole of it.
  await first.page.locator('#screen').click({ position: { x: 400, y: 300 } });
  await first.page.keyboard.type('seq 1 200\n');
  await sleep(1500);
  await run('typing', 'letters');
  await run('scrolling', 'Enter');
  await operator();
  await operator();
  await run('typing', 'letters');
  await run('scrolling', 'Enter');
  for (const v of pages.slice(1)) await v.context.close();
  pages.length = 1;
  await sleep(2000);
  }

  // Files, on the first page.
  const { page } = first;
  const big = path.join(agent.dir, 'upload.bin');
  fs.writeFileSync(big, crypto.randomBytes(FILE_MIB * 1024 * 1024));
  const peak0 = status(agent.pid(), 'VmRSS');
  let cpu0 = cpuMs(agent.pid());
  let t0 = Date.now();
  await page.setInputFiles('#file', big);
  await waitPage(page, () => /^(готово|не вышло|передача)/.test(document.getElementById('status').textContent), null, 600000);
  let secs = (Date.now() - t0) / 1000;
  console.log(`upload ${FILE_MIB} MiB: ${await page.evaluate(() => document.getElementById('status').textContent)}; ` +
    `${(FILE_MIB * 1.048576 / secs).toFixed(1)} MB/s; agent CPU ${(cpuMs(agent.pid()) - cpu0).toFixed(0)} ms; ` +
    `agent resident ${peak0} KiB before, peak ${status(agent.pid(), 'VmHWM')} KiB`);

  const fetched = path.join(agent.dir, 'fetch.bin');
  fs.writeFileSync(fetched, crypto.randomBytes(FETCH_MIB * 1024 * 1024));
  cpu0 = cpuMs(agent.pid());
  t0 = Date.now();
  const download = page.waitForEvent('download', { timeout: 120000 });
  await page.evaluate((p) => window.забрать(p), fetched);
  const d = await download;
  await d.path();
  secs = (Date.now() - t0) / 1000;
  console.log(`fetch ${FETCH_MIB} MiB: ${(FETCH_MIB * 1.048576 / secs).toFixed(1)} MB/s; ` +
    `agent CPU ${(cpuMs(agent.pid()) - cpu0).toFixed(0)} ms; agent peak resident ${status(agent.pid(), 'VmHWM')} KiB; ` +
    `same bytes: ${crypto.createHash('sha256').update(fs.readFileSync(await d.path())).digest('hex') ===
      crypto.createHash('sha256').update(fs.readFileSync(fetched)).digest('hex')}`);
} finally {
  console.log((agent.out + agent.err).split('\n').filter((l) => /^\[(файлы|забор|fetch)/.test(l)).join('\n'));
  console.log((relay.out + relay.err).split('\n').filter((l) => /не успевает|ушёл|отключ/.test(l)).join('\n'));
  if (pages[0]) console.log('page status:', await pages[0].page.evaluate(() => document.getElementById('status').textContent));
  await chrome.close();
  await agent.stop();
  await relay.stop();
  await stop(xterm);
  await xvfb.stop();
}

// Headless Debian Chromium driven by playwright-core, and the page-side probes
// the tests use: a record of every WebSocket the page opens, an optional
// stand-in for RTCPeerConnection, seeded browser storage and console capture.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.TANDRO_CHROMIUM || '/usr/bin/chromium';

// Everything the browser writes (profile, downloads) stays in one temporary
// folder that close() removes. The page must never reach past this machine:
// names resolve to nothing and WebRTC gets no UDP, so the page's fallback
// STUN server is never contacted. With `direct`, WebRTC may use UDP on this
// machine's own addresses, shown as they are (not as mDNS names), for the
// tests of the direct channel with the real agent; names still resolve to
// nothing.
export async function launch({ direct = false } = {}) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tandro-browser-'));
  process.env.TMPDIR = tmp;
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    downloadsPath: path.join(tmp, 'downloads'),
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1',
      ...(direct ? ['--disable-features=WebRtcHideLocalIpsWithMdns']
        : ['--force-webrtc-ip-handling-policy=disable_non_proxied_udp']),
    ],
  });
  return {
    browser,
    tmp,
    close: async () => {
      await browser.close();
      fs.rmSync(tmp, { recursive: true, force: true });
    },
  };
}

// Page-side probe. Runs before the page's own scripts on every load.
function probe({ local, session, socketTarget, fakeRtc }) {
  if (!sessionStorage.getItem('__seeded')) {
    for (const [k, v] of Object.entries(local || {})) localStorage.setItem(k, v);
    for (const [k, v] of Object.entries(session || {})) sessionStorage.setItem(k, v);
    sessionStorage.setItem('__seeded', '1');
  }

  // Every socket the page constructs: address, subprotocols, the object.
  const Real = window.WebSocket;
  window.__sockets = [];
  window.WebSocket = new Proxy(Real, {
    construct(target, args) {
      let [url, protocols] = args;
      window.__sockets.push({ url: String(url), protocols: protocols ? [].concat(protocols) : [] });
      if (socketTarget) {
        const u = new URL(url);
        url = new URL(u.pathname + u.search, socketTarget).href;
      }
      const ws = new target(url, protocols);
      window.__sockets[window.__sockets.length - 1].ws = ws;
      return ws;
    },
  });

  if (!fakeRtc) {
    const RealPc = window.RTCPeerConnection;
    window.__pcConfigs = [];
    window.RTCPeerConnection = new Proxy(RealPc, {
      construct(target, args) {
        window.__pcConfigs.push(JSON.parse(JSON.stringify(args[0] || null)));
        return new target(...args);
      },
    });
    return;
  }

  // A stand-in peer connection the test drives by hand: it opens and closes
  // channels, delivers pieces, raises candidates and state changes.
  const fire = (target, type, props) => {
    const e = type === 'message' ? new MessageEvent('message', props) : new Event(type);
    if (type !== 'message' && props) Object.assign(e, props);
    target.dispatchEvent(e);
    const handler = target['on' + type];
    if (typeof handler === 'function') handler.call(target, e);
  };
  class FakeChannel extends EventTarget {
    constructor(label, options) {
      super();
      this.label = label;
      this.options = options || {};
      this.readyState = 'connecting';
      this.binaryType = 'blob';
      this.sent = [];
      this.failSends = false;
    }
    send(data) {
      if (this.readyState !== 'open' || this.failSends) throw new DOMException('channel is not open', 'InvalidStateError');
      this.sent.push(data);
    }
    close() { this.readyState = 'closed'; }
    _open() { this.readyState = 'open'; fire(this, 'open'); }
    _close() { this.readyState = 'closed'; fire(this, 'close'); }
    _message(bytes) { fire(this, 'message', { data: new Uint8Array(bytes).buffer }); }
  }
  window.__pcs = [];
  window.__rtcFailOffer = false;
  class FakePc extends EventTarget {
    constructor(config) {
      super();
      this.config = JSON.parse(JSON.stringify(config || null));
      this.channels = [];
      this.candidates = [];
      this.remote = null;
      this.closed = false;
      this.connectionState = 'new';
      this.stats = [];
      this.id = window.__pcs.length;
      window.__pcs.push(this);
    }
    createDataChannel(label, options) {
      const c = new FakeChannel(label, options);
      this.channels.push(c);
      return c;
    }
    async createOffer() {
      if (window.__rtcFailOffer) throw new Error('offer refused by test');
      return { type: 'offer', sdp: 'v=0 test-offer ' + this.id };
    }
    async setLocalDescription(d) { this.localDescription = d; }
    async setRemoteDescription(d) { this.remote = { type: d.type, sdp: d.sdp }; }
    async addIceCandidate(c) {
      if (c && c.candidate === 'bad') throw new Error('candidate refused by test');
      this.candidates.push(c);
    }
    async getStats() { return new Map(this.stats.map((r) => [r.id, r])); }
    close() {
      this.closed = true;
      // A real close also closes the channels, some time later.
      setTimeout(() => { for (const c of this.channels) c._close(); }, 0);
    }
    _candidate(json) {
      fire(this, 'icecandidate', { candidate: json ? { ...json, toJSON: () => json } : null });
    }
    _state(s) { this.connectionState = s; fire(this, 'connectionstatechange'); }
  }
  window.RTCPeerConnection = FakePc;
}

// Opens the viewer page in a fresh context. Options:
//   clock: install Playwright's fake clock before the page loads;
//   fakeRtc: replace RTCPeerConnection with the hand-driven stand-in (default);
//   local / session: browser storage to seed before the first load;
//   socketTarget: send the page's socket to this origin instead of the page's own;
//   hash: address fragment; viewport; permissions;
//   ignoreHTTPSErrors: accept a certificate of a test's own authority.
export async function openViewer(browser, url, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport || { width: 1280, height: 800 },
    acceptDownloads: true,
    permissions: options.permissions || [],
    ignoreHTTPSErrors: !!options.ignoreHTTPSErrors,
  });
  const page = await context.newPage();
  const logs = [];
  const foreign = [];
  const origin = new URL(url).origin;
  page.on('console', (m) => logs.push(m.text()));
  page.on('pageerror', (e) => logs.push('pageerror: ' + e.message));
  page.on('request', (r) => {
    const u = r.url();
    if (!u.startsWith(origin) && !u.startsWith('data:') && !u.startsWith('blob:')) foreign.push(u);
  });
  if (options.clock) {
    // An installed clock still flows; paused, only runFor moves time.
    await page.clock.install({ time: 1_000_000 });
    await page.clock.pauseAt(2_000_000);
  }
  await page.addInitScript(probe, {
    local: options.local || {},
    session: options.session || {},
    socketTarget: options.socketTarget || null,
    fakeRtc: options.fakeRtc !== false,
  });
  if (options.beforeLoad) await options.beforeLoad(page);
  await page.goto(url + (options.hash || ''));
  return { page, context, logs, foreign };
}

// Small page-side reads.
export const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
export const status = (page) => text(page, 'status');
export const counters = (page) => page.evaluate(() => ({ ...window.tandro, rects: window.tandro.rects.length }));
export const socketCount = (page) => page.evaluate(() => window.__sockets.length);

export function pixel(page, x, y, id = 'screen') {
  return page.evaluate(([x, y, id]) => {
    const c = document.getElementById(id);
    return Array.from(c.getContext('2d').getImageData(x, y, 1, 1).data);
  }, [x, y, id]);
}

export async function waitStatus(page, expected, timeout = 5000) {
  try {
    await page.waitForFunction((t) => document.getElementById('status').textContent === t, expected,
      { timeout, polling: 20 });
  } catch (e) {
    throw new Error(`status is "${await status(page)}", expected "${expected}"`);
  }
}

export const waitPage = (page, fn, arg, timeout = 5000) =>
  page.waitForFunction(fn, arg, { timeout, polling: 20 });

// Waits until the page has handled the close of its n-th socket (1-based).
export const waitSocketClosed = (page, n) => waitPage(page,
  (n) => window.__sockets.length >= n && window.__sockets[n - 1].ws &&
    window.__sockets[n - 1].ws.readyState === 3, n);

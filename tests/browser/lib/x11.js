// A private X server and a small X client of the tests' own, spoken over the
// X server's local socket: it draws known colours and records the pointer and
// key events the server delivers, so that a test checks the agent against the
// X server's own view rather than against what the agent says it did.
import { spawn } from 'node:child_process';
import net from 'node:net';

// Children still running when the test process ends are killed with it,
// also when the runner ends it with a signal (a timeout), so that no X
// server or agent is left holding its display or port 9000.
const children = new Set();
const killAll = () => { for (const c of children) c.kill('SIGKILL'); };
process.on('exit', killAll);
for (const [signal, code] of [['SIGINT', 130], ['SIGTERM', 143]]) {
  process.once(signal, () => { killAll(); process.exit(code); });
}

// Spawns a child and keeps it in `children` until it exits.
export function track(child) {
  children.add(child);
  child.once('exit', () => children.delete(child));
  return child;
}

// Ends a child: SIGTERM, SIGKILL after `ms`; resolves once it has exited.
export function stop(child, ms = 5000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const kill = setTimeout(() => child.kill('SIGKILL'), ms);
    child.once('exit', () => { clearTimeout(kill); resolve(); });
    child.kill('SIGTERM');
  });
}

// Xvfb on a display number it picks itself, listening on no TCP port.
// Resolves to { display: ':N', number, process, stop() } once it accepts
// connections.
export async function startXvfb(screen = '1280x800x24') {
  const child = track(spawn('Xvfb', ['-displayfd', '3', '-screen', '0', screen, '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] }));
  let err = '';
  child.stdio[2].on('data', (d) => { err += d; });
  const number = await new Promise((resolve, reject) => {
    let got = '';
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error('Xvfb did not start: ' + err)); }, 20000);
    child.stdio[3].on('data', (d) => {
      got += d;
      if (got.includes('\n')) { clearTimeout(timer); resolve(Number.parseInt(got, 10)); }
    });
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`Xvfb ended (${code}): ${err}`)); });
    child.once('error', (e) => { clearTimeout(timer); reject(e); });
  });
  return { display: ':' + number, number, process: child, stop: () => stop(child) };
}

// Core protocol numbers used here.
const OP = {
  CreateWindow: 1, MapWindow: 8, InternAtom: 16, ChangeProperty: 18, GetProperty: 20,
  SetSelectionOwner: 22, ConvertSelection: 24, SendEvent: 25,
  QueryPointer: 38, SetInputFocus: 42, GetInputFocus: 43,
  CreateGC: 55, ChangeGC: 56, PolyFillRectangle: 70, GetKeyboardMapping: 101,
};
export const EVENT_NAMES = { 2: 'KeyPress', 3: 'KeyRelease', 4: 'ButtonPress', 5: 'ButtonRelease' };
const MASK = { KeyPress: 1, KeyRelease: 2, ButtonPress: 4, ButtonRelease: 8 };

function pad4(n) { return (4 - (n % 4)) % 4; }

// One request: opcode, the byte after it, then 32-bit words (numbers) or
// ready buffers.
function request(op, data, parts) {
  const bufs = parts.map((p) => {
    if (Buffer.isBuffer(p)) return p;
    const b = Buffer.alloc(4);
    b.writeUInt32LE(p >>> 0);
    return b;
  });
  const body = Buffer.concat(bufs);
  const head = Buffer.alloc(4);
  head.writeUInt8(op, 0);
  head.writeUInt8(data, 1);
  head.writeUInt16LE((4 + body.length) / 4, 2);
  return Buffer.concat([head, body]);
}

function i16pair(a, b) {
  const buf = Buffer.alloc(4);
  buf.writeInt16LE(a, 0);
  buf.writeInt16LE(b, 2);
  return buf;
}

function u16pair(a, b) {
  const buf = Buffer.alloc(4);
  buf.writeUInt16LE(a, 0);
  buf.writeUInt16LE(b, 2);
  return buf;
}

// Connects to display ':N' through its local socket (no authorisation: a
// private Xvfb started without -auth admits local clients).
export async function connectX(display) {
  const number = Number.parseInt(display.replace(/^:/, ''), 10);
  const sock = net.createConnection(`/tmp/.X11-unix/X${number}`);
  await new Promise((resolve, reject) => { sock.once('connect', resolve); sock.once('error', reject); });

  let inbox = Buffer.alloc(0);
  let waiting = null;         // resolver for the connection setup
  let sequence = 0;
  const replies = new Map();  // sequence -> { resolve, reject }
  const events = [];          // pointer and key events, in delivery order
  const selectionEvents = [];  // SelectionRequest / SelectionNotify / SelectionClear, raw
  let onSelection = null;      // called after each of them arrives
  const errors = [];

  const setupHello = Buffer.alloc(12);
  setupHello.write('l', 0, 'latin1');
  setupHello.writeUInt16LE(11, 2);
  sock.write(setupHello);

  const x = {
    events, errors,
    close: () => new Promise((r) => { sock.end(); sock.once('close', r); sock.destroy(); }),
  };

  const setup = await new Promise((resolve, reject) => {
    waiting = { resolve, reject };
    sock.on('data', (d) => {
      inbox = Buffer.concat([inbox, d]);
      drain();
    });
    sock.on('error', (e) => { if (waiting) waiting.reject(e); });
  });

  function drain() {
    if (waiting) {
      if (inbox.length < 8) return;
      const total = 8 + inbox.readUInt16LE(6) * 4;
      if (inbox.length < total) return;
      const block = inbox.subarray(0, total);
      inbox = inbox.subarray(total);
      const w = waiting;
      waiting = null;
      if (block[0] !== 1) w.reject(new Error('X server refused the connection: ' + block.subarray(8, 8 + block[1]).toString('latin1')));
      else w.resolve(block);
    }
    while (inbox.length >= 32) {
      const kind = inbox[0] & 0x7f;
      const size = kind === 1 ? 32 + inbox.readUInt32LE(4) * 4 : 32;
      if (inbox.length < size) return;
      const msg = inbox.subarray(0, size);
      inbox = inbox.subarray(size);
      const seq = msg.readUInt16LE(2);
      if (kind === 0) {
        const err = { code: msg[1], sequence: seq, major: msg[10] };
        const pending = replies.get(seq);
        if (pending) { replies.delete(seq); pending.reject(new Error(`X error ${err.code} for request ${err.major}`)); }
        else errors.push(err);
      } else if (kind === 1) {
        const pending = replies.get(seq);
        if (pending) { replies.delete(seq); pending.resolve(Buffer.from(msg)); }
      } else if (kind >= 29 && kind <= 31) {
        selectionEvents.push(Buffer.from(msg));
        if (onSelection) onSelection();
      } else if (EVENT_NAMES[kind]) {
        events.push({
          type: EVENT_NAMES[kind], detail: msg[1],
          rootX: msg.readInt16LE(20), rootY: msg.readInt16LE(22),
          x: msg.readInt16LE(24), y: msg.readInt16LE(26), state: msg.readUInt16LE(28),
        });
      }
    }
  }

  // The setup reply: resource ids, key codes and the first screen.
  const idBase = setup.readUInt32LE(12);
  const idMask = setup.readUInt32LE(16);
  const vendorLength = setup.readUInt16LE(24);
  const formats = setup[29];
  x.minKeycode = setup[34];
  x.maxKeycode = setup[35];
  const screenAt = 40 + vendorLength + pad4(vendorLength) + formats * 8;
  x.root = setup.readUInt32LE(screenAt);
  x.width = setup.readUInt16LE(screenAt + 20);
  x.height = setup.readUInt16LE(screenAt + 22);
  x.depth = setup[screenAt + 38];

  let nextId = 1;
  const newId = () => (idBase | (nextId++ & idMask)) >>> 0;

  const send = (buf) => { sequence = (sequence + 1) & 0xffff; sock.write(buf); return sequence; };
  const call = (buf) => new Promise((resolve, reject) => {
    replies.set(send(buf), { resolve, reject });
  });

  // A round trip: every request sent before it has been carried out.
  x.sync = () => call(request(OP.GetInputFocus, 0, []));

  // An unmanaged window (no window manager moves it) selecting pointer and
  // key events, mapped and raised.
  x.window = async (left, top, width, height) => {
    const id = newId();
    const mask = MASK.KeyPress | MASK.KeyRelease | MASK.ButtonPress | MASK.ButtonRelease;
    // value mask: background-pixel 0x2, override-redirect 0x200, event-mask 0x800
    send(request(OP.CreateWindow, 0, [id, x.root, i16pair(left, top), u16pair(width, height),
      u16pair(0, 1), 0, 0x2 | 0x200 | 0x800, 0, 1, mask]));
    send(request(OP.MapWindow, 0, [id]));
    await x.sync();
    return id;
  };

  const gc = newId();
  send(request(OP.CreateGC, 0, [gc, x.root, 0x4, 0]));

  // Fills a rectangle of `win` with [r, g, b] (the 24-bit true-colour pixel).
  x.fill = (win, left, top, width, height, [r, g, b]) => {
    send(request(OP.ChangeGC, 0, [gc, 0x4, (r << 16) | (g << 8) | b]));
    send(request(OP.PolyFillRectangle, 0, [win, gc, i16pair(left, top), u16pair(width, height)]));
  };

  // Keyboard focus to `win` (reverting to the pointer root).
  x.focus = (win) => send(request(OP.SetInputFocus, 1, [win, 0]));

  // Where the server has the pointer now, in root coordinates.
  x.pointer = async () => {
    const r = await call(request(OP.QueryPointer, 0, [x.root]));
    return { x: r.readInt16LE(16), y: r.readInt16LE(18) };
  };

  // The keysyms of every key code, as the server maps them now.
  x.keymap = async () => {
    const count = x.maxKeycode - x.minKeycode + 1;
    const r = await call(request(OP.GetKeyboardMapping, 0, [Buffer.from([x.minKeycode, count, 0, 0])]));
    const per = r[1];
    const map = new Map();
    for (let i = 0; i < count; i++) {
      const syms = [];
      for (let j = 0; j < per; j++) syms.push(r.readUInt32LE(32 + (i * per + j) * 4));
      map.set(x.minKeycode + i, syms);
    }
    return map;
  };

  // What the key presses received so far typed: each press's keysym (the
  // shifted column with Shift held) as a character, a name in angle brackets
  // for the few named keys, modifier presses left out.
  x.typed = async () => {
    const map = await x.keymap();
    let out = '';
    for (const e of events) {
      if (e.type !== 'KeyPress') continue;
      const syms = map.get(e.detail) || [];
      let sym = (e.state & 1) && syms[1] ? syms[1] : syms[0];
      if (sym >= 0x61 && sym <= 0x7a && (e.state & 1) && !syms[1]) sym -= 0x20;
      if (sym >= 0xffe1 && sym <= 0xffee) continue;  // Shift, Control, Alt, Meta, Super
      out += keysymText(sym);
    }
    return out;
  };

  // The clipboard, as an ordinary X client holds and reads it: the owner
  // answers each SelectionRequest by writing the property and sending
  // SelectionNotify; a reader converts to UTF8_STRING on a window of its own.
  const atoms = new Map();
  x.atom = async (name) => {
    if (!atoms.has(name)) {
      const bytes = Buffer.from(name, 'latin1');
      const head = Buffer.alloc(4);
      head.writeUInt16LE(bytes.length, 0);
      const r = await call(request(OP.InternAtom, 0, [head, bytes, Buffer.alloc(pad4(bytes.length))]));
      atoms.set(name, r.readUInt32LE(8));
    }
    return atoms.get(name);
  };
  let clipWindow = 0;
  const ownWindow = async () => {
    if (!clipWindow) {
      clipWindow = newId();
      send(request(OP.CreateWindow, 0, [clipWindow, x.root, i16pair(-10, -10), u16pair(1, 1),
        u16pair(0, 1), 0, 0]));
      await x.sync();
    }
    return clipWindow;
  };
  const changeProperty = (win, property, type, format, data) => {
    const count = format === 32 ? data.length / 4 : data.length;
    const head = Buffer.alloc(4);
    head.writeUInt8(format, 0);
    const n = Buffer.alloc(4);
    n.writeUInt32LE(count);
    send(request(OP.ChangeProperty, 0, [win, property, type, head, n, data, Buffer.alloc(pad4(data.length))]));
  };

  let served = null;   // the text this client holds as the clipboard owner
  x.clipboardRequests = 0;
  const serve = async () => {
    const [CLIPBOARD, TARGETS, UTF8, STRING, TEXT] = await Promise.all(
      ['CLIPBOARD', 'TARGETS', 'UTF8_STRING', 'STRING', 'TEXT'].map((n) => x.atom(n)));
    for (;;) {
      const at = selectionEvents.findIndex((m) => (m[0] & 0x7f) !== 31);
      if (at < 0) return;
      const e = selectionEvents.splice(at, 1)[0];
      if ((e[0] & 0x7f) === 29) { if (e.readUInt32LE(12) === CLIPBOARD) served = null; continue; }
      const [time, requestor, selection, target] = [4, 12, 16, 20].map((o) => e.readUInt32LE(o));
      let property = e.readUInt32LE(24) || target;
      x.clipboardRequests++;
      if (selection !== CLIPBOARD || served === null) property = 0;
      else if (target === TARGETS) {
        const list = Buffer.alloc(16);
        [TARGETS, UTF8, STRING, TEXT].forEach((a, i) => list.writeUInt32LE(a, i * 4));
        changeProperty(requestor, property, 4 /* ATOM */, 32, list);
      } else if (target === UTF8 || target === STRING || target === TEXT) {
        changeProperty(requestor, property, target === TEXT ? UTF8 : target, 8, Buffer.from(served, 'utf8'));
      } else property = 0;
      const notify = Buffer.alloc(32);
      notify.writeUInt8(31, 0);
      [[4, time], [8, requestor], [12, selection], [16, target], [20, property]]
        .forEach(([o, v]) => notify.writeUInt32LE(v, o));
      send(request(OP.SendEvent, 0, [requestor, 0, notify]));
    }
  };
  onSelection = () => { serve().catch((e) => errors.push({ serve: e.message })); };

  // Takes the clipboard with `text` (UTF-8) as its content.
  x.setClipboard = async (text) => {
    const win = await ownWindow();
    served = text;
    send(request(OP.SetSelectionOwner, 0, [win, await x.atom('CLIPBOARD'), 0]));
    await x.sync();
  };

  // The clipboard's text as UTF8_STRING, or null when nobody holds it or the
  // owner refuses.
  x.readClipboard = async (ms = 3000) => {
    const win = await ownWindow();
    const [CLIPBOARD, UTF8, PROP] = await Promise.all(['CLIPBOARD', 'UTF8_STRING', 'TANDRO_TEST_CLIP'].map((n) => x.atom(n)));
    send(request(OP.ConvertSelection, 0, [win, CLIPBOARD, UTF8, PROP, 0]));
    const end = Date.now() + ms;
    for (;;) {
      const i = selectionEvents.findIndex((e) => (e[0] & 0x7f) === 31 && e.readUInt32LE(8) === win);
      if (i >= 0) {
        const e = selectionEvents.splice(i, 1)[0];
        if (e.readUInt32LE(20) === 0) return null;
        const r = await call(request(OP.GetProperty, 1, [win, PROP, 0, 0, 0x1000000]));
        return r.subarray(32, 32 + r.readUInt32LE(16) * (r[1] / 8)).toString('utf8');
      }
      if (Date.now() > end) throw new Error('no SelectionNotify from the clipboard owner');
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
  };

  return x;
}

const NAMED = { 0xff0d: '<Return>', 0xff08: '<BackSpace>', 0xff09: '<Tab>', 0xff1b: '<Escape>' };

function keysymText(sym) {
  if ((sym >= 0x20 && sym <= 0x7e) || (sym >= 0xa0 && sym <= 0xff)) return String.fromCodePoint(sym);
  if (sym >= 0x01000100 && sym <= 0x0110ffff) return String.fromCodePoint(sym - 0x01000000);
  return NAMED[sym] || `<0x${sym.toString(16)}>`;
}

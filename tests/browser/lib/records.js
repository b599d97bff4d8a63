// Builders for the agent's binary picture messages and the data-channel
// pieces, written from the record layout (big-endian fields, one kind byte
// in front of each record), plus a small PNG encoder for test images.
import zlib from 'node:zlib';

function record(kind, fields, tail) {
  const head = [Buffer.from([kind])];
  for (const [type, value] of fields) {
    const b = Buffer.alloc(type === 'u8' ? 1 : type === 'u32' ? 4 : 2);
    if (type === 'u8') b.writeUInt8(value);
    else if (type === 'u16') b.writeUInt16BE(value);
    else if (type === 'i16') b.writeInt16BE(value);
    else b.writeUInt32BE(value);
    head.push(b);
  }
  if (tail) head.push(Buffer.from(tail));
  return Buffer.concat(head);
}

const utf8 = (s) => Buffer.from(s, 'utf8');

export const rec = {
  full: (w, h, img) => record(0, [['u16', w], ['u16', h], ['u32', img.length]], img),
  patch: (x, y, w, h, img) =>
    record(1, [['u16', x], ['u16', y], ['u16', w], ['u16', h], ['u32', img.length]], img),
  copy: (sx, sy, dx, dy, w, h) =>
    record(2, [['u16', sx], ['u16', sy], ['u16', dx], ['u16', dy], ['u16', w], ['u16', h]]),
  store: (x, y, slot) => record(3, [['u16', x], ['u16', y], ['u16', slot]]),
  cached: (x, y, slot) => record(4, [['u16', x], ['u16', y], ['u16', slot]]),
  pointer: (x, y, visible) => record(5, [['i16', x], ['i16', y], ['u8', visible ? 1 : 0]]),
  shape: (w, h, hx, hy, png) =>
    record(6, [['u16', w], ['u16', h], ['u16', hx], ['u16', hy], ['u32', png.length]], png),
  video: (x, y, w, h, flags, data) =>
    record(7, [['u16', x], ['u16', y], ['u16', w], ['u16', h], ['u8', flags], ['u32', data.length]], data),
  status: (code) => record(8, [['u8', code]]),
  version: (text) => record(9, [['u8', utf8(text).length]], utf8(text)),
  note: (code, text) => record(10, [['u8', code], ['u16', utf8(text).length]], utf8(text)),
  file: (code, body) => {
    const b = typeof body === 'string' ? utf8(body) : Buffer.from(body);
    return record(11, [['u8', code], ['u32', b.length]], b);
  },
  monitors: (shown, list) => Buffer.concat([
    Buffer.from([12, shown, list.length]),
    ...list.map((m) => {
      const b = Buffer.alloc(6);
      b.writeUInt8(m.n);
      b.writeUInt16BE(m.w, 1);
      b.writeUInt16BE(m.h, 3);
      b.writeUInt8(m.primary ? 1 : 0, 5);
      return b;
    }),
  ]),
  clipboard: (text) => record(13, [['u32', utf8(text).length]], utf8(text)),
};

export const message = (...records) => Buffer.concat(records);

// Reliable channel: [flags][payload], bit 1 first piece, bit 0 last piece.
export function reliablePieces(msg, size = 16384) {
  const pieces = [];
  for (let off = 0; off < msg.length || off === 0; off += size) {
    const end = Math.min(off + size, msg.length);
    const flags = (off === 0 ? 2 : 0) | (end === msg.length ? 1 : 0);
    pieces.push(Buffer.concat([Buffer.from([flags]), msg.subarray(off, end)]));
    if (end === msg.length) break;
  }
  return pieces;
}

// Fast channel: [frame u16 little-endian][index][count][payload].
export function fastPieces(frame, msg, size = 16384) {
  const count = Math.max(1, Math.ceil(msg.length / size));
  const pieces = [];
  for (let i = 0; i < count; i++) {
    const head = Buffer.from([frame & 0xff, (frame >> 8) & 0xff, i, count]);
    pieces.push(Buffer.concat([head, msg.subarray(i * size, (i + 1) * size)]));
  }
  return pieces;
}

// PNG ------------------------------------------------------------------------

const crcTable = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

// An RGBA PNG; `pixel(x, y)` returns [r, g, b, a] (a defaults to 255), or
// pass one colour for a plain image.
export function png(w, h, pixel) {
  const at = typeof pixel === 'function' ? pixel : () => pixel;
  const raw = Buffer.alloc(h * (1 + w * 4));
  let o = 0;
  for (let y = 0; y < h; y++) {
    raw[o++] = 0;
    for (let x = 0; x < w; x++) {
      const [r, g, b, a = 255] = at(x, y);
      raw[o++] = r;
      raw[o++] = g;
      raw[o++] = b;
      raw[o++] = a;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = 6;
  return Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

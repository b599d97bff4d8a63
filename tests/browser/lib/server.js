// A scripted stand-in for whoever serves the viewer page: the agent's loopback
// server or the relay. It hands out the page and its style sheet from assets/
// (placeholders filled in as the real servers do), answers "/api/ice" as told,
// and accepts the page's socket so that a test can play the other side.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { WebSocketServer } from 'ws';

const here = path.dirname(fileURLToPath(import.meta.url));
export const ASSETS = path.resolve(here, '../../../assets');

// A style sheet listed as layers is their concatenation, as the build joins it.
export function readAsset(name) {
  const layers = path.join(ASSETS, name + '.layers');
  if (fs.existsSync(layers)) {
    return Buffer.concat(fs.readFileSync(layers, 'utf8').split('\n').filter(Boolean)
      .map((layer) => fs.readFileSync(path.join(ASSETS, layer))));
  }
  return fs.readFileSync(path.join(ASSETS, name));
}

export function viewerPage(wsPath, version = '1.58.0') {
  return readAsset('viewer/index.html').toString('utf8')
    .replace('__WS_PATH__', wsPath).replace('__ВЕРСИЯ__', version);
}

// Resolves when check() returns something truthy; rejects after `ms`.
export async function until(check, what = 'condition', ms = 5000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 10));
  }
}

// One accepted page socket as the test sees it.
function connection(ws, req) {
  const url = new URL(req.url, 'http://x');
  const c = {
    ws,
    path: url.pathname,
    query: url.searchParams,
    protocols: (req.headers['sec-websocket-protocol'] || '').split(',').map((s) => s.trim()).filter(Boolean),
    texts: [],          // every text message, parsed (or the raw text if not JSON)
    closed: false,
    sendBinary: (buf) => ws.send(buf, { binary: true }),
    sendJSON: (obj) => ws.send(JSON.stringify(obj)),
    sendText: (text) => ws.send(text),
    close: () => ws.close(),
    // Messages of type t received so far.
    of: (t) => c.texts.filter((m) => m && m.t === t),
    waitFor: (pred, what, ms) => until(() => c.texts.find(pred), what, ms),
    waitCount: (t, n, ms) => until(() => c.of(t).length >= n && c.of(t), `${n} × ${t}`, ms),
  };
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    const text = data.toString('utf8');
    try { c.texts.push(JSON.parse(text)); } catch { c.texts.push(text); }
  });
  ws.on('close', () => { c.closed = true; });
  return c;
}

export async function startServer(options = {}) {
  const s = {
    wsPath: options.wsPath ?? '/ws',
    version: options.version ?? '1.58.0',
    ice: options.ice === undefined ? [] : options.ice,  // null: 404 like the agent's own server
    refuseUpgrades: false,
    connections: [],
    requests: [],
  };
  const wss = new WebSocketServer({ noServer: true });
  const server = http.createServer((req, res) => {
    s.requests.push(req.url);
    const url = new URL(req.url, 'http://x');
    if (req.method === 'GET' && url.pathname === '/') {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(viewerPage(s.wsPath, s.version));
    } else if (req.method === 'GET' && url.pathname === '/style.css') {
      res.writeHead(200, { 'content-type': 'text/css; charset=utf-8' });
      res.end(readAsset('viewer/style.css'));
    } else if (req.method === 'GET' && url.pathname === '/api/ice' && s.ice !== null) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(s.ice));
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  server.on('upgrade', (req, socket, head) => {
    if (s.refuseUpgrades) {
      socket.end('HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n');
      s.refused = (s.refused || 0) + 1;
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      s.connections.push(connection(ws, req));
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  s.port = server.address().port;
  s.url = `http://127.0.0.1:${s.port}/`;
  s.last = () => s.connections[s.connections.length - 1];
  // Waits for the n-th accepted socket (1-based) and returns it.
  s.nth = (n, ms) => until(() => s.connections[n - 1], `connection #${n}`, ms);
  s.close = async () => {
    for (const c of s.connections) c.ws.terminate();
    wss.close();
    server.closeAllConnections();
    await new Promise((r) => server.close(r));
  };
  return s;
}

// The relay road over TLS: a certificate authority made here with the
// openssl command, tandro-relay serving wss with a certificate it signed,
// the real agent trusting that authority through SSL_CERT_FILE. A
// certificate for another host name is refused.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launch, openViewer, waitStatus, waitPage } from './lib/browser.js';
import { AGENT, NUMBER, RELAY, startRelay, startRoadAgent } from './lib/relay_road.js';
import { startXvfb, connectX } from './lib/x11.js';
import { until } from './lib/server.js';

// A test authority and a relay certificate it signs for `names`
// (subjectAltName syntax). Returns the PEM files' paths.
function makeCertificates(dir, names) {
  const openssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  const curve = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  openssl('req', '-x509', ...curve, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '1',
    '-subj', '/CN=Tandro test CA', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  fs.writeFileSync(path.join(dir, 'ext.cnf'),
    `subjectAltName=${names}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n`);
  const files = {};
  openssl('req', ...curve, '-keyout', 'relay.key', '-out', 'relay.csr', '-subj', '/CN=tandro relay');
  openssl('x509', '-req', '-in', 'relay.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-out', 'relay.pem', '-days', '1', '-extfile', 'ext.cnf');
  files.ca = path.join(dir, 'ca.pem');
  files.cert = path.join(dir, 'relay.pem');
  files.key = path.join(dir, 'relay.key');
  return files;
}

describe('the relay road over TLS', { skip: (!AGENT || !RELAY) && 'TANDRO_AGENT and TANDRO_RELAY are not set (CTest sets them)' }, () => {
  let xvfb, x, chrome, tmp;

  before(async () => {
    xvfb = await startXvfb('1280x800x24');
    x = await connectX(xvfb.display);
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tandro-tls-'));
    chrome = await launch();
  });

  after(async () => {
    if (chrome) await chrome.close();
    if (x) await x.close();
    if (xvfb) await xvfb.stop();
    if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
  });

  // One relay with a certificate for `names`, and an agent trusting the
  // test authority dialling it as wss://localhost.
  async function road(t, names) {
    const dir = fs.mkdtempSync(path.join(tmp, 'ca-'));
    const files = makeCertificates(dir, names);
    const relay = await startRelay({ args: ['--cert', files.cert, '--key', files.key] });
    t.after(() => relay.stop());
    assert.equal(relay.secure, true);
    const agent = await startRoadAgent(xvfb.display, `wss://localhost:${relay.port}/agent`,
      { env: { SSL_CERT_FILE: files.ca }, answer: 'allow' });
    t.after(() => agent.stop());
    return { relay, agent };
  }

  it('a certificate of the trusted authority for the host: the whole flow', async (t) => {
    const { relay, agent } = await road(t, 'DNS:localhost');
    try {
      await agent.waitLog('[link] на связи с посредником');
      await until(() => relay.out.includes(`машина ${NUMBER} на связи`), 'the relay to see the machine', 10000);
      const { page, context } = await openViewer(chrome.browser, `https://localhost:${relay.port}/v/${NUMBER}`,
        { ignoreHTTPSErrors: true });
      t.after(() => context.close());
      await waitStatus(page, 'нужен код доступа', 15000);
      assert.match(await page.evaluate(() => window.__sockets[0].url), /^wss:\/\/localhost:\d+\/op\/149191759\?op=/);
      await page.fill('#кодполе', agent.code);
      await page.press('#кодполе', 'Enter');
      await waitPage(page, () => window.tandro.fulls > 0, null, 15000);
    } catch (e) {
      e.message += `\n--- agent ---\n${agent.out.slice(-2000)}\n${agent.err.slice(-2000)}\n--- relay ---\n${relay.out}\n${relay.err}`;
      throw e;
    }
  });

  it('a certificate for another host name is refused', async (t) => {
    const { relay, agent } = await road(t, 'DNS:relay.example');
    await agent.waitLog('[link] не дозвонился до wss://localhost:', 20000);
    assert.doesNotMatch(agent.out + agent.err, /\[link\] на связи с посредником/);
    assert.doesNotMatch(relay.out, /машина \d+ на связи/);
    assert.match(agent.err, /рукопожатие TLS/);
  });
});

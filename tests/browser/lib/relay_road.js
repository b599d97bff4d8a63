// The relay road with every real piece: tandro-relay on loopback (named by
// $TANDRO_RELAY), the real agent (named by $TANDRO_AGENT) dialling it with
// --connect on a private X display, and the viewer page opened at the
// relay's /v/<number>. The agent's standard output is a pseudo-terminal
// (through util-linux `script`), the only place its one-time code shows. A
// stand-in `zenity` first on the agent's PATH records its arguments and
// answers as the test says: "allow", "refuse", or "hold" (no answer until
// the test says otherwise).
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { track, stop } from './x11.js';
import { until } from './server.js';
import { AGENT } from './agent.js';

export { AGENT };
export const RELAY = process.env.TANDRO_RELAY || '';

export const NUMBER = '149191759';
const CODE_LINE = '│ код доступа:      ';

// Output of a child collected as text; `wait(text)` resolves once it shows.
function collect(child) {
  const o = { out: '', err: '' };
  child.stdout.on('data', (d) => { o.out += d; });
  if (child.stderr) child.stderr.on('data', (d) => { o.err += d; });
  return o;
}

async function waitFor(child, got, text, what, ms = 20000) {
  let ended = false;
  const onExit = () => { ended = true; };
  child.once('exit', onExit);
  try {
    await until(() => got().includes(text) || ended, what, ms);
  } finally {
    child.off('exit', onExit);
  }
  if (!got().includes(text)) throw new Error(`${what}: the process ended`);
}

// tandro-relay on 127.0.0.1 (a free port unless `port` is given). Extra
// arguments go to its command line (--cert and --key make it serve wss).
export async function startRelay({ port = 0, args = [] } = {}) {
  const child = track(spawn(RELAY, ['--listen', `127.0.0.1:${port}`, ...args],
    { stdio: ['ignore', 'pipe', 'pipe'] }));
  const r = collect(child);
  r.process = child;
  await waitFor(child, () => r.out, '[relay] слушаю ', 'the relay to listen');
  const m = /слушаю (wss?):\/\/127\.0\.0\.1:(\d+)/.exec(r.out);
  r.port = Number(m[2]);
  r.secure = m[1] === 'wss';
  r.origin = `${r.secure ? 'https' : 'http'}://127.0.0.1:${r.port}`;
  r.agentUrl = `${m[1]}://127.0.0.1:${r.port}/agent`;
  r.pageUrl = (number = NUMBER) => `${r.origin}/v/${number}`;
  r.stop = () => stop(child);
  r.kill = (signal) => child.kill(signal);
  return r;
}

// Answers of the stand-in dialog: its exit status, as zenity's.
const ANSWERS = { allow: '0', refuse: '1' };

// The agent in a temporary folder of its own (its HOME, its Desktop, the
// stand-in zenity) dialling `url`. Options: args (more of its command line),
// env (more of its environment), password (set with --set-password first),
// answer (the dialog's first answer).
export async function startRoadAgent(display, url, options = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tandro-road-'));
  const home = path.join(dir, 'home');
  const desktop = path.join(home, 'Desktop');
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(desktop, { recursive: true });
  fs.mkdirSync(bin);
  const exe = path.join(dir, 'tandro-agent');
  fs.copyFileSync(AGENT, exe);
  fs.chmodSync(exe, 0o755);

  const calls = path.join(dir, 'zenity.args');
  const answerFile = path.join(dir, 'zenity.answer');
  fs.writeFileSync(path.join(bin, 'zenity'), [
    '#!/bin/sh',
    `for a in "$@"; do printf '%s\\n' "$a"; done >> '${calls}'`,
    `echo --- >> '${calls}'`,
    `while [ "$(cat '${answerFile}')" = hold ]; do sleep 0.05; done`,
    `exit "$(cat '${answerFile}')"`,
    '',
  ].join('\n'), { mode: 0o755 });

  // The agent's own window stays off the screen the tests draw and type on.
  const env = {
    HOME: home, DISPLAY: display, LANG: 'C.UTF-8',
    PATH: `${bin}:${process.env.PATH || '/usr/bin:/bin'}`,
    GDK_BACKEND: 'wayland', WAYLAND_DISPLAY: 'tandro-no-window',
    ...(options.env || {}),
  };
  if (options.password) {
    const set = spawnSync(exe, ['--set-password'], {
      cwd: dir, env: { ...env, TANDRO_PASSWORD: options.password }, encoding: 'utf8',
    });
    if (set.status !== 0) throw new Error(`--set-password failed: ${set.stdout}${set.stderr}`);
  }

  const a = {
    dir, home, desktop, exe, calls: () => (fs.existsSync(calls) ? fs.readFileSync(calls, 'utf8') : ''),
    answer: (what) => fs.writeFileSync(answerFile, what === 'hold' ? 'hold\n' : ANSWERS[what] + '\n'),
  };
  a.answer(options.answer || 'allow');

  // `script` gives the agent a terminal; its stderr goes to a file of its own.
  const errFile = path.join(dir, 'agent.err');
  const command = ['exec', ...[exe, '--connect', url, '--id', NUMBER, ...(options.args || [])]
    .map((s) => `'${s.replace(/'/g, "'\\''")}'`), `2>'${errFile}'`].join(' ');
  const child = track(spawn('script', ['-qfec', command, '/dev/null'],
    { cwd: dir, env, stdio: ['pipe', 'pipe', 'pipe'] }));
  const o = collect(child);
  a.process = child;
  Object.defineProperty(a, 'out', { get: () => o.out });
  Object.defineProperty(a, 'err', { get: () => (fs.existsSync(errFile) ? fs.readFileSync(errFile, 'utf8') : '') });
  // The agent itself: script's only child.
  a.pid = () => {
    try {
      return Number(fs.readFileSync(`/proc/${child.pid}/task/${child.pid}/children`, 'utf8').trim().split(/\s+/)[0]) || 0;
    } catch {
      return 0;
    }
  };
  a.stop = async () => {
    const pid = a.pid();
    if (pid) try { process.kill(pid, 'SIGTERM'); } catch { /* gone already */ }
    await stop(child);
    fs.rmSync(dir, { recursive: true, force: true });
  };
  a.waitLog = (text, ms = 20000) => until(() => a.out.includes(text) || a.err.includes(text),
    `the agent to say "${text}"`, ms);

  try {
    await waitFor(child, () => o.out, CODE_LINE, 'the code box on the agent\'s terminal');
    const at = o.out.indexOf(CODE_LINE) + CODE_LINE.length;
    a.code = o.out.slice(at, at + 6);
    if (!/^\d{6}$/.test(a.code)) throw new Error(`no code in the box: ${o.out}`);
  } catch (e) {
    const err = a.err;
    await a.stop();
    throw new Error(`${e.message}\nterminal:\n${o.out}\nstderr:\n${err}`);
  }
  return a;
}

// The real agent for the browser tests: its executable (named by
// $TANDRO_AGENT) is copied into a temporary folder, which is also its working
// directory and holds its HOME, so "beside the executable" and every place it
// writes stay inside that folder. It runs local-only on the given X display
// and serves the viewer page on the fixed loopback port 9000.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { track, stop } from './x11.js';

export const AGENT = process.env.TANDRO_AGENT || '';
export const LISTENING = '[tandro] слушаю http://127.0.0.1:9000';
export const PAGE_URL = 'http://127.0.0.1:9000/';

export async function startAgent(display, args = ['--listen']) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tandro-agent-'));
  const home = path.join(dir, 'home');
  fs.mkdirSync(home);
  const exe = path.join(dir, 'tandro-agent');
  fs.copyFileSync(AGENT, exe);
  fs.chmodSync(exe, 0o755);

  // The tests own the whole screen: the agent's own window would open over
  // the scene they draw and take the keyboard. GTK finds no display of the one
  // kind it may use, so the window stays away.
  const env = {
    HOME: home, DISPLAY: display, PATH: process.env.PATH || '/usr/bin:/bin',
    GDK_BACKEND: 'wayland', WAYLAND_DISPLAY: 'tandro-no-window',
  };
  const child = track(spawn(exe, args, { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'] }));
  const a = { dir, process: child, out: '', err: '' };
  child.stdout.on('data', (d) => { a.out += d; });
  child.stderr.on('data', (d) => { a.err += d; });
  a.stop = async () => {
    await stop(child);
    fs.rmSync(dir, { recursive: true, force: true });
  };

  // Ready once it says it listens; an agent that ends first (the port taken,
  // say) fails the start with what it printed.
  try {
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('the agent did not start listening')), 20000);
      const check = () => {
        if (a.out.includes(LISTENING + '\n')) { clearTimeout(timer); resolve(); }
      };
      child.stdout.on('data', check);
      child.once('exit', (code, signal) => {
        clearTimeout(timer);
        reject(new Error(`the agent ended (${code ?? signal})`));
      });
      child.once('error', (e) => { clearTimeout(timer); reject(e); });
    });
  } catch (e) {
    await a.stop();
    throw new Error(`${e.message}\nstdout:\n${a.out}\nstderr:\n${a.err}`);
  }
  return a;
}

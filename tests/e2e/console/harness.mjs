// Starts the real program and the factory simulator for a browser test, and
// drives Debian's Chromium through playwright-core.
//
// Environment (set by CTest): QUORVELS (the program), FACTORY_SIM (the
// simulator), QUORVEL_SOURCE_DIR (for node_modules), SCREENSHOT_DIR.
// QUORVELS may be the Windows program (quorvels.exe): it then runs under Wine,
// in the caller's WINEPREFIX, beside the Linux simulator and browser.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const require = createRequire(path.join(process.env.QUORVEL_SOURCE_DIR, 'package.json'));
const { chromium } = require('playwright-core');

/// True when the program under test is quorvels.exe under Wine.
export const wine = process.env.QUORVELS.endsWith('.exe');

/// A Linux path as the program stores and shows it: under Wine the Linux root
/// is drive Z:.
export function nativePath(p) {
  return wine ? `Z:${p.replaceAll('/', '\\')}` : p;
}

export const screenshotDir = process.env.SCREENSHOT_DIR || path.join(os.tmpdir(), 'quorvel-screens');

/// Polls `check` (sync or async) until it returns a truthy value or `ms` pass.
export async function waitFor(check, ms = 20000, what = 'condition') {
  const deadline = Date.now() + ms;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`);
}

function stopProcess(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.once('exit', resolve);
    child.kill('SIGTERM');
  });
}

/// The factory simulator on a free port; `args` are extra command-line options.
export async function startSim(args = []) {
  const child = spawn(process.env.FACTORY_SIM, ['--port', '0', ...args], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const lines = readline.createInterface({ input: child.stdout });
  const base = await new Promise((resolve, reject) => {
    lines.once('line', resolve);
    child.once('exit', (code) => reject(new Error(`factory-sim ended with ${code}`)));
  });
  lines.on('line', () => {});
  return { base: base.trim(), stop: () => stopProcess(child) };
}

/// A fresh installation folder with a copy of the program, `config` written to
/// config.json and `tasks` (task records) to runtime/tmp/tasks.json, then the
/// program started there with a recording stand-in for xdg-open first on PATH
/// and `env` added to its environment.
export async function startApp({ config = {}, tasks = null, token = null, env = {} } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-e2e-'));
  const root = path.join(dir, 'install');
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(path.join(root, 'runtime', 'tmp'), { recursive: true });
  fs.mkdirSync(bin);
  const exe = path.join(root, wine ? 'quorvels.exe' : 'quorvels');
  fs.copyFileSync(process.env.QUORVELS, exe);
  fs.chmodSync(exe, 0o755);
  const opened = path.join(dir, 'opened.txt');
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" >> "${opened}"\n`);
  fs.chmodSync(path.join(bin, 'xdg-open'), 0o755);
  const configFile = path.join(root, 'config.json');
  fs.writeFileSync(configFile, JSON.stringify({ download_dir: nativePath(path.join(dir, 'downloads')), ...config }));
  if (tasks) fs.writeFileSync(path.join(root, 'runtime', 'tmp', 'tasks.json'), JSON.stringify(tasks, null, 2));
  if (token !== null) fs.writeFileSync(path.join(root, 'runtime', 'tmp', 'token'), token, { mode: 0o600 });

  const output = fs.openSync(path.join(dir, 'output.txt'), 'w');
  // Wine hands web addresses to xdg-open on the Linux side, so the stand-in
  // records what quorvels.exe opens too.
  const child = spawn(wine ? 'wine' : exe, wine ? [exe] : [], {
    cwd: dir,
    env: { ...process.env, ...env, PATH: `${bin}:${process.env.PATH}` },
    stdio: ['ignore', output, output],
  });
  const port = await waitFor(() => {
    if (child.exitCode !== null) throw new Error(`quorvels ended with ${child.exitCode}`);
    const port = JSON.parse(fs.readFileSync(configFile, 'utf8')).web_port;
    return port > 0 && fs.existsSync(opened) ? port : 0;
  }, 30000, 'the console to start');
  const origin = `http://127.0.0.1:${port}`;
  // The launch key of this start, as a script of the same account reads it.
  const key = fs.readFileSync(path.join(root, 'runtime', 'tmp', 'console-key'), 'utf8').trim();
  const auth = { Authorization: `Bearer ${key}` };
  const app = {
    dir,
    root,
    origin,
    key,
    /// Headers of a call from a script that holds the launch key, as the
    /// console's own page scripts send them; spread into fetch's headers.
    auth,
    xhr: { 'X-Requested-With': 'XMLHttpRequest', ...auth },
    /// A fresh one-time link that signs a browser in and lands on `page`, as
    /// the tray menu opens them.
    signInLink: async (page = '/login') => {
      const res = await fetch(`${origin}/api/sign-in-link`, {
        method: 'POST',
        headers: { 'X-Requested-With': 'XMLHttpRequest', ...auth, 'Content-Type': 'application/x-www-form-urlencoded' },
        body: new URLSearchParams({ next: page }).toString(),
      });
      if (res.status !== 200) throw new Error(`sign-in link: ${res.status} ${await res.text()}`);
      return (await res.json()).url;
    },
    opened: () => (fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8') : ''),
    stop: async () => {
      apps.delete(origin);
      await stopProcess(child);
      fs.closeSync(output);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  apps.set(origin, app);
  return app;
}

/// The running programs by console origin, so a page opened on one signs in first.
const apps = new Map();

/// The address that opens `url` in `browser`: `url` itself once the browser
/// holds that console's session, else a tray-style sign-in link that lands there.
export async function signedInUrl(browser, url) {
  const u = new URL(url);
  const app = apps.get(u.origin);
  if (!app) return url;
  const cookies = await browser.context.cookies(u.origin);
  if (cookies.some((c) => c.name === `quorvel_session_${u.port}`)) return url;
  return app.signInLink(u.pathname + u.search);
}

export async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-chromium-'));
  // Chromium refuses to start its sandbox as root; as a normal user (how the
  // suite runs) it keeps it, as a user's browser would.
  const sandbox = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1440, height: 860 },
    chromiumSandbox: sandbox.length === 0,
    args: [
      '--headless', ...sandbox, '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  const errors = [];
  context.on('weberror', (e) => errors.push(String(e.error())));
  return {
    context,
    errors,
    close: async () => {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

/// Opens a page that records script errors and CSP refusals.
export async function openPage(browser, url) {
  const page = await browser.context.newPage();
  page.problems = [];
  page.on('pageerror', (e) => page.problems.push(String(e)));
  // Every call a page script makes to the console carries the header the
  // console asks of its own scripts (the update progress stream cannot).
  const pages = ['/', '/login', '/downloads', '/settings', '/logs'];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.origin !== new URL(url).origin || r.isNavigationRequest()) return;
    if (u.pathname.startsWith('/static/') || pages.includes(u.pathname) || u.pathname === '/api/downloadUpdate') return;
    if (r.headers()['x-requested-with'] !== 'XMLHttpRequest') {
      page.problems.push(`${r.method()} ${u.pathname} sent without X-Requested-With`);
    }
  });
  page.on('console', (m) => {
    if (m.type() === 'error' && !/Failed to load resource/.test(m.text())) page.problems.push(m.text());
  });
  await page.goto(await signedInUrl(browser, url));
  return page;
}

export async function screenshot(page, name) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: path.join(screenshotDir, `${name}.png`) });
}

/// The text of the Layui message currently shown, once one with `text` appears.
export async function expectMessage(page, text) {
  await page.locator('.layui-layer-msg .layui-layer-content', { hasText: text }).first()
    .waitFor({ state: 'visible', timeout: 15000 });
}

/// A task record as the task file holds it.
export function taskRecord({ url, status, date, name = '张三', error = '', savePath = '', finished = null }) {
  const zero = '0001-01-01T00:00:00Z';
  return {
    Status: status,
    SavePath: savePath,
    ErrorMsg: error,
    OrderInfo: {
      OrderId: `O-${date.replaceAll('-', '')}`, CurrentFC: 2, TargetDate: date, ReferredDate: date,
      CustomerName: name, CustomerPhone: '13800000000', BabyName: '', TakeAddress: '', SpShopName: '中心店',
    },
    ProductInfo: { ID: 1, Name: '相册', Size: '30x30', Sorting: 1, FileName: 'a.zip', Address: '' },
    URL: url,
    CreatedAt: `${date}T10:00:00+08:00`,
    StartedAt: zero,
    FinishedAt: finished || zero,
    FactoryDomain: '',
  };
}

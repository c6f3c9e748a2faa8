// The settings page and the log viewer in a real browser, over the real
// program: the first-start redirect, failed and successful saves, chips, the
// date picker, reset, the auto-start entry, and the log days with markup in a
// log line shown as text.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  expectMessage, launchBrowser, nativePath, openPage, screenshot, signedInUrl, startApp, startSim, waitFor,
  wine,
} from './harness.mjs';

const dayKey = (offset) => {
  const d = new Date();
  d.setDate(d.getDate() + offset);
  const pad = (n) => String(n).padStart(2, '0');
  return `app-${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
};
const today = dayKey(0);
const yesterday = dayKey(-1);
const gone = 'app-2001-01-01';

let sim;
let wrongHello;
let app;
let browser;
let page;
let xdg;
let loaded;

/// A factory system of another interface version: Hello answers another data.msg.
function startWrongHello() {
  const server = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify({ code: 200, msg: 'ok', data: { msg: 'hi', version: '0.1.0' } }));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({
      base: `http://127.0.0.1:${server.address().port}`,
      stop: () => new Promise((done) => server.close(done)),
    }));
  });
}

before(async () => {
  sim = await startSim();
  wrongHello = await startWrongHello();
  // The program inherits this, so its auto-start entry lands in a test folder.
  xdg = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-xdg-'));
  process.env.XDG_CONFIG_HOME = xdg;
  app = await startApp();  // no factory_url: a new installation
  browser = await launchBrowser();
  page = await browser.context.newPage();
  page.problems = [];
  page.on('pageerror', (e) => page.problems.push(String(e)));
  // Signed in the way the tray menu does it; later navigations carry the cookie.
  await page.goto(await signedInUrl(browser, `${app.origin}/settings`));
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await wrongHello?.stop();
  await sim?.stop();
  if (xdg) fs.rmSync(xdg, { recursive: true, force: true });
});

const field = (name) => page.locator(`[name="${name}"]`);
async function values() {
  const out = {};
  for (const name of ['factory_url', 'download_dir', 'customer_folder_rule', 'address_filename',
                      'address_format', 'download_concurrent', 'download_day', 'log_save_day']) {
    out[name] = await field(name).inputValue();
  }
  out.auto_start = await field('auto_start').isChecked();
  return out;
}
async function fillForm(form) {
  for (const [name, value] of Object.entries(form)) await field(name).fill(value);
}
async function openSettings() {
  await page.goto(`${app.origin}/settings`);
  await page.locator('.layui-form-switch').waitFor();
}
/// Waits for the toast, and for its fade-in to end so that a screenshot shows it.
async function toast(text) {
  await expectMessage(page, text);
  assert.equal((await page.locator('.layui-layer-msg .layui-layer-content').last().innerText()).trim(), text);
  await page.waitForTimeout(400);
}
const complete = {
  download_dir: nativePath(path.join(os.tmpdir(), 'qv-e2e-downloads')),
  address_filename: '地址.txt',
  download_concurrent: '8',
  log_save_day: '0',
};

test('a new installation sends the other pages to the settings', async () => {
  for (const p of ['/login', '/downloads', '/logs']) {
    await page.goto(app.origin + p);
    assert.equal(new URL(page.url()).pathname, '/settings', p);
  }
  await page.locator('.layui-form-switch').waitFor();
  assert.equal(await page.locator('.qv-nav .layui-this').innerText(), '系统设置');
  loaded = await values();
  assert.equal(loaded.factory_url, '');
  assert.equal(loaded.customer_folder_rule, '{Referreddate}{DS}{Wname}-{Wphone}-{OrderId}-{Currentfc}');
  assert.equal(loaded.address_format, '宝宝姓名：{Bbname}\n妈妈手机：{Wphone}\n客户地址：{Sheng} {Shi} {Qu} {Address}');
  assert.equal(loaded.address_filename, '');
  assert.equal(loaded.auto_start, false);
  for (const label of ['工厂平台域名', '开机启动', '文件保存地址', '文件目录名', '地址文件名', '地址文件格式',
                       '下载并发数*', '下载日期', '日志保存期']) {
    await page.locator('.layui-form-label', { hasText: label }).first().waitFor();
  }
  await page.getByText('注：带*号的，需要重启才可以生效，请保存后重启应用').waitFor();
  await screenshot(page, 'settings-first-start');
});

test('chips add their placeholder to the end of their own field', async () => {
  await page.locator('[data-target="qv-folder-rule"] .qv-chip[data-value="{Itemname}"]').dblclick();
  assert.equal(await field('customer_folder_rule').inputValue(), `${loaded.customer_folder_rule}{Itemname}`);
  await page.locator('[data-target="qv-address-format"] .qv-chip[data-value="{Mphone}"]').dblclick();
  assert.equal(await field('address_format').inputValue(), `${loaded.address_format}{Mphone}`);
  await screenshot(page, 'settings-chips');
});

test('the date picker fills in the chosen date', async () => {
  await field('download_day').click();
  const panel = page.locator('.layui-laydate');
  await panel.waitFor({ state: 'visible' });
  await screenshot(page, 'settings-date-picker');
  const day = panel.locator('td[lay-ymd]:not(.laydate-day-prev):not(.laydate-day-next)').nth(9);
  const [y, m, d] = (await day.getAttribute('lay-ymd')).split('-').map(Number);
  await day.click();
  const pad = (n) => String(n).padStart(2, '0');
  assert.equal(await field('download_day').inputValue(), `${y}-${pad(m)}-${pad(d)}`);
});

test('reset brings back the values the page was loaded with', async () => {
  await field('factory_url').fill('http://changed.invalid');
  await page.locator('.layui-form-switch').click();
  assert.equal(await field('auto_start').isChecked(), true);
  await page.locator('#qv-reset').click();
  await waitFor(async () => !(await field('auto_start').isChecked()), 5000, 'the switch to go off');
  await waitFor(async () => !(await page.locator('.layui-form-onswitch').count()), 5000, 'the switch to be drawn off');
  assert.deepEqual(await values(), loaded);
});

test('failed saves show the failure toast and change nothing', async () => {
  await fillForm({ ...complete, factory_url: 'http://127.0.0.1:1' });
  await page.locator('#qv-save').click();
  await toast('错误: 获取工厂接口版本失败');
  await screenshot(page, 'settings-address-unreachable');

  await fillForm({ factory_url: wrongHello.base });
  await page.locator('#qv-save').click();
  await toast('错误: 获取工厂接口版本失败,请确版工厂系统版本大于：0.2.0');
  await screenshot(page, 'settings-wrong-hello');

  await fillForm({ factory_url: sim.base, customer_folder_rule: '{Referreddate}/{Wname}' });
  await page.locator('#qv-save').click();
  await toast('错误: 文件夹命名不能包含特殊字符');
  await screenshot(page, 'settings-forbidden-character');

  await openSettings();
  assert.deepEqual(await values(), loaded);
  await page.goto(`${app.origin}/logs`);
  assert.equal(new URL(page.url()).pathname, '/settings');
  assert.equal(JSON.parse(fs.readFileSync(path.join(app.root, 'config.json'), 'utf8')).factory_url ?? '', '');
});

test('saving against the factory system succeeds and ends the redirect', async () => {
  await openSettings();
  await fillForm({ ...complete, factory_url: sim.base });
  await page.locator('.layui-form-switch').click();
  await page.locator('#qv-save').click();
  await toast('设置保存成功');
  await screenshot(page, 'settings-saved');

  await page.goto(`${app.origin}/login`);
  assert.equal(new URL(page.url()).pathname, '/login');
  await openSettings();
  const now = await values();
  assert.equal(now.factory_url, sim.base);
  assert.equal(now.download_concurrent, '8');
  assert.equal(now.log_save_day, '30');
  assert.equal(now.auto_start, true);

  const config = JSON.parse(fs.readFileSync(path.join(app.root, 'config.json'), 'utf8'));
  assert.equal(config.factory_url, sim.base);
  assert.equal(config.download_concurrent, '8');
  assert.equal(config.log_save_day, 30);
  assert.equal(config.auto_start, true);
  assert.equal(autoStartEntry(), wine ? nativePath(path.join(app.root, 'quorvels.exe'))
    : `Exec="${path.join(app.root, 'quorvels')}"`);
});

/// What starts the program at log-in: the Run value on Windows, the Exec line of
/// the desktop entry on Linux.
function autoStartEntry() {
  if (wine) {
    const out = execFileSync('wine', ['reg', 'query', 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run',
      '/v', 'quorvels.exe'], { encoding: 'utf8' });
    return /REG_SZ\s+(.*?)\r?$/m.exec(out)?.[1] ?? out;
  }
  const entry = fs.readFileSync(path.join(xdg, 'autostart', 'quorvels.desktop'), 'utf8');
  return /^Exec=.*$/m.exec(entry)?.[0] ?? entry;
}

test('the log page shows today\'s lines as text with the level words coloured', async () => {
  const logs = path.join(app.root, 'runtime', 'logs');
  fs.appendFileSync(path.join(logs, `${today}.log`),
    '2026-01-01 08:00:01.000\tERROR\t<script>window.qvInjected = 1</script>\n' +
    '2026-01-01 08:00:02.000\tWARN\t<b>not bold</b> errors\n');
  fs.writeFileSync(path.join(logs, `${yesterday}.log`), '2026-01-01 08:00:00.000\tWARN\tyesterday\'s line\n');
  fs.writeFileSync(path.join(logs, `${gone}.log`), 'deleted while the page is open\n');

  await page.goto(`${app.origin}/logs`);
  assert.equal(new URL(page.url()).pathname, '/logs');
  assert.equal(await page.locator('#qv-log-date').inputValue(), today);
  const options = await page.locator('#qv-log-date option').evaluateAll((os) => os.map((o) => o.value));
  assert.deepEqual(options, [gone, yesterday, today]);
  assert.equal(await page.locator('#qv-root').innerText(), nativePath(app.root));
  const block = page.locator('#qv-log');
  const text = await block.innerText();
  assert.ok(text.includes('<script>window.qvInjected = 1</script>'), text);
  assert.ok(text.includes('<b>not bold</b> errors'), text);
  assert.ok(text.includes('保存配置'), text);  // the program's own entries
  assert.equal(await page.locator('#qv-log script, #qv-log b').count(), 0);
  assert.equal(await page.evaluate(() => window.qvInjected), undefined);
  const colour = (cls) => block.locator(`.${cls}`).first().evaluate((e) => getComputedStyle(e).color);
  assert.equal(await colour('qv-level-error'), 'rgb(255, 85, 85)');
  assert.equal(await colour('qv-level-warn'), 'rgb(241, 250, 140)');
  assert.equal(await colour('qv-level-info'), 'rgb(80, 250, 123)');
  assert.equal(await block.evaluate((e) => getComputedStyle(e).backgroundColor), 'rgb(43, 43, 43)');
  // Not whole words: left alone.
  assert.equal(await block.locator('span', { hasText: /^errors$/ }).count(), 0);
  await screenshot(page, 'logs-today');
});

async function chooseDay(key) {
  await page.locator('.qv-logs-select .layui-select-title').click();
  await page.locator(`.qv-logs-select dd[lay-value="${key}"]`).click();
}

test('choosing another day shows its log', async () => {
  await chooseDay(yesterday);
  await waitFor(async () => (await page.locator('#qv-log').innerText()).includes('yesterday\'s line'), 10000,
    'yesterday\'s log');
  assert.equal(await page.locator('#qv-log .qv-level-warn').count(), 1);
  await screenshot(page, 'logs-yesterday');
});

test('a day deleted meanwhile shows the failure toast and keeps the text', async () => {
  const before = await page.locator('#qv-log').innerText();
  fs.unlinkSync(path.join(app.root, 'runtime', 'logs', `${gone}.log`));
  await chooseDay(gone);
  await toast('错误: 日志文件不存在');
  assert.equal(await page.locator('#qv-log').innerText(), before);
  await screenshot(page, 'logs-day-missing');
  assert.deepEqual(page.problems, []);
});

// The settings page and the log viewer in headless Chromium, against a running
// console. Called by settings_logs_browser_test.cpp, which starts the program and
// the factory simulators and passes everything in the environment:
//   QV_BASE           the console's origin, http://127.0.0.1:<port>
//   QV_FACTORY        a factory system that answers the probe correctly
//   QV_WRONG_FACTORY  one that answers the probe with another data.msg
//   QV_LOG_DIR        the program's runtime/logs folder
//   QV_TODAY, QV_YESTERDAY, QV_GONE   day keys of files in that folder
//   QV_SHOTS          where the screenshots go
//   QV_CHROMIUM       the browser (default /usr/bin/chromium)
// Prints one line per step and exits non-zero at the first failure.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
};
const base = env('QV_BASE');
const shots = env('QV_SHOTS');
fs.mkdirSync(shots, { recursive: true });

const browser = await chromium.launch({
  executablePath: process.env.QV_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox'],
});
const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
const pageErrors = [];
page.on('pageerror', (e) => pageErrors.push(String(e)));

async function step(name, fn) {
  try {
    await fn();
    console.log(`ok ${name}`);
  } catch (e) {
    console.log(`FAIL ${name}: ${e && e.stack ? e.stack : e}`);
    await page.screenshot({ path: path.join(shots, `failed-${name}.png`), fullPage: true }).catch(() => {});
    await browser.close();
    process.exit(1);
  }
}
const shot = (name) => page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true });

/** Waits for a toast holding exactly `text`, then for it to go away. */
async function expectToast(text) {
  const toast = page.locator('.layui-layer-msg .layui-layer-content', { hasText: text });
  await toast.first().waitFor({ state: 'visible', timeout: 15000 });
  assert.equal((await toast.first().innerText()).trim(), text);
}
async function toastGone() {
  await page.locator('.layui-layer-msg').first().waitFor({ state: 'detached', timeout: 10000 }).catch(() => {});
}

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

let loaded;

await step('first start sends every page to the settings', async () => {
  for (const p of ['/login', '/downloads', '/logs']) {
    await page.goto(base + p);
    assert.equal(new URL(page.url()).pathname, '/settings', p);
  }
  await page.locator('.layui-form-switch').waitFor();
  loaded = await values();
  assert.equal(loaded.factory_url, '');
  assert.equal(loaded.customer_folder_rule, '{Referreddate}{DS}{Wname}-{Wphone}-{OrderId}-{Currentfc}');
  assert.equal(loaded.address_format, '宝宝姓名：{Bbname}\n妈妈手机：{Wphone}\n客户地址：{Sheng} {Shi} {Qu} {Address}');
  assert.equal(loaded.auto_start, false);
  for (const label of ['工厂平台域名', '开机启动', '文件保存地址', '文件目录名', '地址文件名', '地址文件格式',
                       '下载并发数*', '下载日期', '日志保存期']) {
    await page.locator('.layui-form-label', { hasText: label }).first().waitFor();
  }
  await page.getByText('注：带*号的，需要重启才可以生效，请保存后重启应用').waitFor();
  await shot('settings-first-start');
});

await step('chips add their placeholder to their own field', async () => {
  await page.locator('[data-target="qv-folder-rule"] .qv-chip[data-value="{Itemname}"]').dblclick();
  assert.equal(await field('customer_folder_rule').inputValue(), loaded.customer_folder_rule + '{Itemname}');
  await page.locator('[data-target="qv-address-format"] .qv-chip[data-value="{Mphone}"]').dblclick();
  assert.equal(await field('address_format').inputValue(), loaded.address_format + '{Mphone}');
  await shot('settings-chips');
});

await step('the date picker fills in the date', async () => {
  await field('download_day').click();
  const panel = page.locator('.layui-laydate');
  await panel.waitFor({ state: 'visible' });
  await shot('settings-date-picker');
  const day = panel.locator('td[lay-ymd]:not(.laydate-day-prev):not(.laydate-day-next)').nth(9);
  const ymd = (await day.getAttribute('lay-ymd')).split('-').map(Number);
  await day.click();
  const confirm = panel.locator('.laydate-btns-confirm');
  if (await confirm.isVisible().catch(() => false)) await confirm.click();
  const expected = `${ymd[0]}-${String(ymd[1]).padStart(2, '0')}-${String(ymd[2]).padStart(2, '0')}`;
  assert.equal(await field('download_day').inputValue(), expected);
});

await step('reset brings back the loaded values', async () => {
  await field('factory_url').fill('http://changed.invalid');
  await page.locator('.layui-form-switch').click();
  assert.equal(await field('auto_start').isChecked(), true);
  await page.locator('#qv-reset').click();
  await page.waitForFunction(() => !document.querySelector('.layui-form-switch').classList.contains('layui-form-onswitch'));
  assert.deepEqual(await values(), loaded);
});

const complete = {
  download_dir: '/tmp/qv-e2e-downloads',
  address_filename: '地址.txt',
  download_concurrent: '8',
  log_save_day: '0',
};

await step('a wrong address fails with a toast and changes nothing', async () => {
  await fillForm({ ...complete, factory_url: 'http://127.0.0.1:1' });
  await page.locator('#qv-save').click();
  await expectToast('错误: 获取工厂接口版本失败');
  await shot('settings-address-unreachable');
  await toastGone();
  await fillForm({ factory_url: env('QV_WRONG_FACTORY') });
  await page.locator('#qv-save').click();
  await expectToast('错误: 获取工厂接口版本失败,请确版工厂系统版本大于：0.2.0');
  await shot('settings-wrong-hello');
  await page.reload();
  await page.locator('.layui-form-switch').waitFor();
  assert.deepEqual(await values(), loaded);
  await page.goto(base + '/logs');
  assert.equal(new URL(page.url()).pathname, '/settings');
});

await step('a forbidden character fails with a toast and changes nothing', async () => {
  await fillForm({ ...complete, factory_url: env('QV_FACTORY'), customer_folder_rule: '{Referreddate}/{Wname}' });
  await page.locator('#qv-save').click();
  await expectToast('错误: 文件夹命名不能包含特殊字符');
  await shot('settings-forbidden-character');
  await page.reload();
  await page.locator('.layui-form-switch').waitFor();
  assert.deepEqual(await values(), loaded);
});

await step('saving against the factory system succeeds and ends the redirect', async () => {
  await fillForm({ ...complete, factory_url: env('QV_FACTORY') });
  await page.locator('.layui-form-switch').click();
  await page.locator('#qv-save').click();
  await expectToast('设置保存成功');
  await shot('settings-saved');
  await page.goto(base + '/login');
  assert.equal(new URL(page.url()).pathname, '/login');
  await page.goto(base + '/settings');
  await page.locator('.layui-form-switch').waitFor();
  const now = await values();
  assert.equal(now.factory_url, env('QV_FACTORY'));
  assert.equal(now.download_concurrent, '8');
  assert.equal(now.log_save_day, '30');
  assert.equal(now.auto_start, true);
});

await step('the log page shows today\'s lines with the level words coloured', async () => {
  await page.goto(base + '/logs');
  assert.equal(new URL(page.url()).pathname, '/logs');
  assert.equal(await page.locator('#qv-log-date').inputValue(), env('QV_TODAY'));
  const block = page.locator('#qv-log');
  const text = await block.innerText();
  assert.ok(text.includes('<script>window.qvInjected = 1</script>'), text);
  assert.ok(text.includes('<b>not bold</b>'), text);
  assert.equal(await page.locator('#qv-log script, #qv-log b').count(), 0);
  assert.equal(await page.evaluate(() => window.qvInjected), undefined);
  const colour = (cls) => block.locator(`.${cls}`).first().evaluate((e) => getComputedStyle(e).color);
  assert.equal(await colour('qv-level-error'), 'rgb(255, 85, 85)');
  assert.equal(await colour('qv-level-warn'), 'rgb(241, 250, 140)');
  assert.equal(await colour('qv-level-info'), 'rgb(80, 250, 123)');
  assert.equal(await block.evaluate((e) => getComputedStyle(e).backgroundColor), 'rgb(43, 43, 43)');
  // "errors" is no whole word.
  assert.equal(await block.locator('span', { hasText: /^errors$/ }).count(), 0);
  await page.locator('#qv-root').waitFor();
  await shot('logs-today');
});

async function chooseDay(key) {
  await page.locator('.qv-logs-select .layui-select-title').click();
  await page.locator(`.qv-logs-select dd[lay-value="${key}"]`).click();
}

await step('choosing another day shows its log', async () => {
  await chooseDay(env('QV_YESTERDAY'));
  await page.waitForFunction(() => document.querySelector('#qv-log').innerText.includes('yesterday\'s line'));
  assert.ok((await page.locator('#qv-log .qv-level-warn').count()) > 0);
  await shot('logs-yesterday');
});

await step('a day deleted meanwhile shows the failure toast and keeps the text', async () => {
  const before = await page.locator('#qv-log').innerText();
  fs.unlinkSync(path.join(env('QV_LOG_DIR'), env('QV_GONE') + '.log'));
  await chooseDay(env('QV_GONE'));
  await expectToast('错误: 日志文件不存在');
  assert.equal(await page.locator('#qv-log').innerText(), before);
  await shot('logs-day-missing');
});

await step('no script errors on any page', async () => {
  assert.deepEqual(pageErrors, []);
});

await browser.close();

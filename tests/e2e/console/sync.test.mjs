// The intake's line and the sync button of the downloads page in a real browser:
// a login fetches orders at once, and the button starts a cycle that the factory
// simulator sees.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { expectMessage, launchBrowser, openPage, screenshot, startApp, startSim, waitFor } from './harness.mjs';

let sim;
let app;
let browser;
let logDir;
let requestLog;

const now = new Date();
const today = `${now.getFullYear()}-${String(now.getMonth() + 1).padStart(2, '0')}-${String(now.getDate()).padStart(2, '0')}`;

/// The getList calls the simulator has received so far.
function orderListCalls() {
  if (!fs.existsSync(requestLog)) return [];
  return fs.readFileSync(requestLog, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
    .filter((r) => r.path === '/client/order/getList');
}

async function intakeState() {
  const res = await fetch(`${app.origin}/api/intake`, { headers: app.xhr });
  return res.json();
}

before(async () => {
  logDir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-sim-log-'));
  requestLog = path.join(logDir, 'requests.jsonl');
  sim = await startSim(['--request-log', requestLog, '--days', '1', '--orders-per-day', '2', '--lines-per-order', '1-1',
                        '--files-per-package', '1', '--bytes-per-file', '1024']);
  // Logged out: the first cycle ends without asking the factory system.
  app = await startApp({ config: { factory_url: sim.base, download_day: today } });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await sim?.stop();
  if (logDir) fs.rmSync(logDir, { recursive: true, force: true });
});

test('a login fetches the orders at once, not at the next five-minute tick', async () => {
  await waitFor(async () => (await intakeState()).lastCycleEnd, 60000, 'the first cycle');
  const first = await intakeState();
  assert.equal(first.lastResult, '未检测到有效登录凭证');
  assert.equal(first.running, false);
  assert.ok(Date.parse(first.nextDue) > Date.now() + 200 * 1000, `next tick minutes away: ${first.nextDue}`);
  assert.equal(orderListCalls().length, 0);

  const page = await openPage(browser, `${app.origin}/login`);
  await page.fill('#qv-username', 'demo');
  await page.fill('#qv-password', 'demo123');
  await page.click('#qv-login');
  await expectMessage(page, '登录成功');
  await waitFor(() => orderListCalls().length === 1, 30000, 'the getList call after the login');
  assert.deepEqual(JSON.parse(orderListCalls()[0].body), { start_time: today, end_time: today });
  assert.deepEqual(page.problems, []);
});

test('the downloads page shows the intake and its button starts a cycle', async () => {
  await waitFor(async () => {
    const s = await intakeState();
    return !s.running && s.lastResult.startsWith('同步完成');
  }, 60000, 'the cycle after the login to end');
  const page = await openPage(browser, `${app.origin}/downloads`);
  const syncRequests = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/sync-now')) syncRequests.push(r); });
  const line = page.locator('#qv-intake-text');
  await waitFor(async () => (await line.innerText()).includes('上次同步'), 15000, 'the intake line');
  const text = await line.innerText();
  assert.match(text, /^下载日期 \d{4}-\d{2}-\d{2} · 上次同步 \d{2}-\d{2} \d{2}:\d{2}:\d{2} 同步完成/);
  assert.match(text, /下次同步 \d{2}-\d{2} \d{2}:\d{2}:\d{2}$/);
  await waitFor(async () => (await page.locator('.layui-table-main tr[data-index]').count()) === 2,
    15000, 'the two tasks of the cycle');
  await screenshot(page, 'downloads-intake-line');

  const before = orderListCalls().length;
  await page.locator('#qv-sync-now').click();
  await expectMessage(page, '已开始同步');
  await waitFor(() => orderListCalls().length === before + 1, 30000, 'the getList call of the sync');
  assert.equal(syncRequests.length, 1);
  assert.equal(syncRequests[0].method(), 'POST');
  assert.equal((await syncRequests[0].allHeaders())['x-requested-with'], 'XMLHttpRequest');
  await waitFor(async () => /上次同步 .* 同步完成，没有新订单/.test(await line.innerText()), 15000,
    'the line to show the new cycle');
  await screenshot(page, 'downloads-after-sync');
  assert.deepEqual(page.problems, []);
});

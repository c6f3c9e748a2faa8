// Live progress and status counts on the downloads page in a real browser:
// two packages received slowly (the program's shared speed limit) show a
// moving bar with their speed, the page refreshes itself while they run
// without losing the user's filter, sort or scroll position, stops once
// nothing runs, and the counts above the table filter it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser, openPage, screenshot, startApp, startSim, taskRecord, waitFor } from './harness.mjs';


function ymd(d) {
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
}
const now = new Date();
const dayA = ymd(now);
// Another day of the same month, so the date picker shows both.
const dayB = ymd(new Date(now.getFullYear(), now.getMonth(), now.getDate() === 1 ? 2 : now.getDate() - 1));
const finishedBefore = 30;  // enough rows for the table to scroll

let sim;
let app;
let browser;
let page;
let folderBase;
const listingCalls = [];

async function listing(query = '') {
  const res = await fetch(`${app.origin}/api/downloads${query}`, { headers: app.xhr });
  return res.json();
}

function rows() {
  return page.locator('.layui-table-main tr[data-index]');
}

/// The label of every progress bar shown, e.g. ["42%", "37%"].
async function progressLabels() {
  return page.locator('.layui-table-main .qv-task-progress-label').allInnerTexts();
}

async function countOf(status) {
  return Number(await page.locator(`#qv-counts .qv-count[data-status="${status}"] .qv-count-n`).innerText());
}

before(async () => {
  // Packages of about 1.2 MB (a text file and three 400 KB photos), received
  // together at 80 KB/s: half a minute for both.
  sim = await startSim(['--files-per-package', '4', '--bytes-per-file', '400000']);
  folderBase = fs.mkdtempSync(path.join(process.env.TMPDIR || '/tmp', 'quorvel-progress-'));
  const folder = path.join(folderBase, '客户');
  const finished = now.toISOString();
  const tasks = [];
  for (let i = 0; i < finishedBefore; i++) {
    tasks.push(taskRecord({ url: `${sim.base}/packages/${dayA}/old-${i}.zip`, status: '下载完成', date: dayA,
                            name: `客户${String(i).padStart(2, '0')}`, savePath: folder, finished }));
  }
  tasks.push(taskRecord({ url: `${sim.base}/missing/${dayA}/fail-a.zip`, status: '错误', date: dayA, savePath: folder }));
  tasks.push(taskRecord({ url: `${sim.base}/packages/${dayB}/old-b.zip`, status: '下载完成', date: dayB,
                          name: '客户-b', savePath: folder, finished }));
  tasks.push(taskRecord({ url: `${sim.base}/missing/${dayB}/fail-b.zip`, status: '错误', date: dayB, savePath: folder }));
  for (const name of ['slow-1', 'slow-2']) {
    tasks.push(taskRecord({ url: `${sim.base}/packages/${dayA}/${name}.zip`, status: '待下载', date: dayA,
                            name: `慢速${name}`, savePath: path.join(folderBase, name) }));
  }
  app = await startApp({ config: { factory_url: sim.base, download_speed_limit: 80 }, tasks });
  browser = await launchBrowser();
  page = await openPage(browser, `${app.origin}/downloads`);
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname === '/api/downloads') listingCalls.push({ at: Date.now(), status: u.searchParams.get('status') });
  });
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await sim?.stop();
  if (folderBase) fs.rmSync(folderBase, { recursive: true, force: true });
});

test('a package being received shows a bar that moves, with its speed', async () => {
  const reply = await waitFor(async () => {
    const r = await listing();
    return r.counts?.downloading === 2 && r.data.every((row) => row.status !== '下载中' || row.progress?.received > 0) && r;
  }, 30000, 'both packages to be received');
  for (const row of reply.data) {
    assert.equal(Object.keys(row).at(-1), 'progress');
    if (row.status !== '下载中') {
      assert.equal(row.progress, null);
      continue;
    }
    assert.equal(row.progress.phase, '下载');
    assert.ok(row.progress.total > 1_000_000, `total ${row.progress.total}`);
    assert.ok(row.progress.received < row.progress.total);
    assert.ok(row.progress.bytesPerSecond > 0);
  }

  const first = await waitFor(async () => {
    const labels = await progressLabels();
    return labels.length === 2 && labels.every((l) => /^\d+%$/.test(l)) && labels.map((l) => parseInt(l, 10));
  }, 15000, 'two progress bars');
  await screenshot(page, 'progress-bars');
  // Without any reload by the test, the page shows more of both packages.
  await waitFor(async () => {
    const labels = (await progressLabels()).map((l) => parseInt(l, 10));
    return labels.length === 2 && labels.every((p, i) => p > first[i]);
  }, 20000, 'the bars to move');
  const speeds = await page.locator('.layui-table-main .qv-task-progress-speed').allInnerTexts();
  for (const speed of speeds) assert.match(speed, /^\d+\.\d (KB|MB)\/s$|^\d+ B\/s$/);
  const width = await page.locator('.layui-table-main .qv-task-progress-bar').first().evaluate((e) => e.style.width);
  assert.match(width, /^\d+%$/);
  assert.ok(parseInt(width, 10) > 0);
  await screenshot(page, 'progress-bars-moved');
  assert.deepEqual(page.problems, []);
});

test('refreshing keeps the filter, sort, marked row and scroll position and stops when nothing runs', async () => {
  assert.equal(await countOf('下载中'), 2, 'still running');
  // Only the finished tasks, sorted by customer, one row marked by acting on
  // it, scrolled down a little.
  await page.locator('#qv-counts .qv-count[data-status="下载完成"]').click();
  await waitFor(async () => (await rows().count()) === finishedBefore + 1, 15000, 'the finished rows');
  await page.locator('.layui-table-header th[data-field="customerName"] .layui-edge.layui-table-sort-desc').click();
  await waitFor(async () => (await page.locator('.layui-table-main tr[data-index="0"] td[data-field="customerName"]')
    .innerText()).startsWith('客户29'), 5000, 'the rows sorted by customer, last first');
  const marked = rows().filter({ hasText: '客户27' });
  await marked.locator('a[lay-event="copy-url"]').click();
  const markedRow = () => page.locator('.layui-table-main tr.layui-table-click td[data-field="customerName"]');
  assert.match(await markedRow().innerText(), /^客户27/);
  const scrolled = await page.evaluate(() => {
    const main = document.querySelector('.layui-table-main');
    main.scrollTop = 120;
    return main.scrollTop;
  });
  assert.ok(scrolled > 0, 'the table scrolls');

  // Both packages end: the finished list grows by two with nothing done here.
  await page.mouse.move(5, 5);  // no hover colour where the click was
  await waitFor(async () => (await rows().count()) === finishedBefore + 3, 90000, 'both packages to be finished');
  await screenshot(page, 'progress-refreshed-keeping-view');
  assert.equal(await page.locator('.qv-status-filter .layui-select-title input').inputValue(), '下载完成');
  assert.ok(await page.locator('#qv-counts .qv-count[data-status="下载完成"]').evaluate((e) => e.classList.contains('qv-count-this')));
  assert.equal(await page.locator('.layui-table-header th[data-field="customerName"] .layui-table-sort').getAttribute('lay-sort'), 'desc');
  assert.ok((await page.locator('.layui-table-main tr[data-index="0"] td[data-field="customerName"]').innerText()).startsWith('慢速'),
    'the new rows are sorted in too');
  assert.equal(await page.evaluate(() => document.querySelector('.layui-table-main').scrollTop), scrolled);
  assert.equal(await markedRow().count(), 1);
  assert.match(await markedRow().innerText(), /^客户27/);
  assert.equal(await countOf('下载中'), 0);
  assert.equal(await countOf('待下载'), 0);

  // Nothing runs: no more looks at the list over three refresh periods.
  const calls = listingCalls.length;
  await new Promise((resolve) => setTimeout(resolve, 5000));
  assert.equal(listingCalls.length, calls, JSON.stringify(listingCalls.slice(calls)));
  assert.deepEqual(page.problems, []);
});

test('the counts of the chosen date filter the table by status', async () => {
  const expectCounts = async (all, waiting, running, done, failed) => {
    await waitFor(async () => (await countOf('')) === all, 10000, `全部 ${all}`);
    assert.deepEqual([await countOf(''), await countOf('待下载'), await countOf('下载中'), await countOf('下载完成'),
                      await countOf('错误')], [all, waiting, running, done, failed]);
  };
  await expectCounts(finishedBefore + 5, 0, 0, finishedBefore + 3, 2);

  await page.locator('#qv-counts .qv-count[data-status="错误"]').click();
  await waitFor(async () => (await rows().count()) === 2, 10000, 'the two failed rows');
  assert.deepEqual(await page.locator('.layui-table-main td[data-field="status"]').allInnerTexts()
    .then((t) => t.map((s) => s.split(':')[0])), ['错误', '错误']);
  assert.equal(await page.locator('.qv-status-filter .layui-select-title input').inputValue(), '错误');

  // Another date: the counts follow it, the status filter stays.
  await page.locator('#qv-send-date').click();
  const [y, m, d] = dayB.split('-').map(Number);
  await page.locator(`.layui-laydate td[lay-ymd="${y}-${m}-${d}"]`).first().click();
  await waitFor(async () => (await page.locator('#qv-send-date').inputValue()) === dayB, 5000, 'the date');
  await expectCounts(2, 0, 0, 1, 1);
  await waitFor(async () => (await rows().count()) === 1, 10000, 'the failed row of that day');

  await page.locator('#qv-counts .qv-count[data-status=""]').click();
  await waitFor(async () => (await rows().count()) === 2, 10000, 'both rows of that day');
  assert.equal(await page.locator('#qv-status').inputValue(), '');
  assert.equal(await page.locator('.qv-status-filter .layui-select-title input').getAttribute('placeholder'), '全部状态');
  await screenshot(page, 'progress-counts-filter');

  // A row deleted from the table (no reload) leaves the counts one lower.
  await rows().filter({ hasText: '下载完成' }).locator('a[lay-event="del"]').click();
  await page.locator('.layui-layer-dialog .layui-layer-btn0').click();
  await waitFor(async () => (await rows().count()) === 1, 10000, 'the row to go');
  await expectCounts(1, 0, 0, 0, 1);
  assert.deepEqual(page.problems, []);
});

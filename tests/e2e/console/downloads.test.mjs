// The downloads page in a real browser, over the real program's task list:
// rows, filters, row and bulk actions, the login notice, markup shown as text.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  expectMessage, launchBrowser, nativePath, openPage, screenshot, signedInUrl, startApp, startSim, taskRecord,
  waitFor,
  wine,
} from './harness.mjs';

const now = new Date();
const month = `${now.getFullYear()}-${String(now.getMonth() + 1).padStart(2, '0')}`;
const day1 = `${month}-01`;
const day2 = `${month}-02`;
const markupName = '<img src=x onerror="window.__xss=1">';

let sim;
let app;
let browser;
let folder;
let folderBase;

async function listing(query = '') {
  const res = await fetch(`${app.origin}/api/downloads${query}`, { headers: app.xhr });
  return res.json();
}

function rows(page) {
  return page.locator('.layui-table-main tr[data-index]');
}

async function confirmDialog(page) {
  await page.locator('.layui-layer-dialog .layui-layer-btn0').click();
}

async function chooseStatus(page, value) {
  await page.locator('.qv-status-filter .layui-select-title').click();
  await page.locator(`.qv-status-filter dd[lay-value="${value}"]`).click();
}

before(async () => {
  sim = await startSim();
  // Two finished tasks and two whose packages do not exist, so they end as "错误".
  folderBase = fs.mkdtempSync(path.join(process.env.TMPDIR || '/tmp', 'quorvel-folders-'));
  folder = path.join(folderBase, '客户 A');
  fs.mkdirSync(folder);
  const finished = now.toISOString();
  const savePath = nativePath(folder);
  const tasks = [
    taskRecord({ url: `${sim.base}/packages/${day1}/done-1.zip`, status: '下载完成', date: day1,
                 name: markupName, savePath, finished }),
    taskRecord({ url: `${sim.base}/packages/${day2}/done-2.zip`, status: '下载完成', date: day2,
                 savePath, finished }),
    taskRecord({ url: `${sim.base}/missing/${day1}/fail-1.zip`, status: '错误', date: day1, savePath }),
    taskRecord({ url: `${sim.base}/missing/${day2}/fail-2.zip`, status: '错误', date: day2, savePath }),
  ];
  app = await startApp({ config: { factory_url: sim.base }, tasks });
  await waitFor(async () => {
    const reply = await listing('?status=%E9%94%99%E8%AF%AF');
    return reply.code === 0 && reply.count === 2;
  }, 60000, 'both failing tasks to end as 错误');
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await sim?.stop();
  if (folderBase) fs.rmSync(folderBase, { recursive: true, force: true });
});

test('lists the tasks, shows markup as text and tells that nobody is logged in', async () => {
  const page = await openPage(browser, `${app.origin}/downloads`);
  await waitFor(async () => (await rows(page).count()) === 4, 15000, 'four rows');
  assert.equal(await page.locator('.qv-nav .layui-this').innerText(), '下载管理');
  const text = await page.locator('.layui-table-main').innerText();
  assert.ok(text.includes(markupName), 'the customer name is shown literally');
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.ok(text.includes('错误: '), 'a failed task shows its reason');
  assert.equal(await page.locator('.layui-table-header th', { hasText: '送件人' }).count(), 0);

  await page.locator('#qv-login-notice').waitFor({ state: 'visible', timeout: 10000 });
  assert.equal(await page.locator('#qv-login-notice-text').innerText(),
    '当前客户端未登录或登录已失败,系统不会抓取新数据');
  await page.waitForTimeout(600);  // let the notice finish sliding in
  await screenshot(page, 'downloads-list');
  assert.deepEqual(page.problems, []);
});

for (const [width, height] of [[1366, 768], [1920, 1080]]) {
  test(`every column fits a ${width} x ${height} window, the times in full`, async () => {
    const page = await browser.context.newPage();
    await page.setViewportSize({ width, height });
    await page.goto(await signedInUrl(browser, `${app.origin}/downloads`));
    await waitFor(async () => (await rows(page).count()) === 4, 15000, 'four rows');
    const fit = await page.evaluate(() => {
      const view = document.querySelector('.layui-table-view[lay-table-id="qv-download-table"]');
      const main = view.querySelector('.layui-table-main');
      const right = view.getBoundingClientRect().right;
      const heads = [...view.querySelectorAll('.layui-table-header th')]
        .filter((th) => !th.closest('.layui-table-fixed'));
      const clipped = (cell) => cell.scrollWidth > cell.clientWidth || cell.scrollHeight > cell.clientHeight;
      const times = [...main.querySelectorAll('td[data-field="createdAt"] .layui-table-cell,' +
                                              'td[data-field="finishedAt"] .layui-table-cell')];
      return {
        sideways: main.scrollWidth - main.clientWidth,
        outside: heads.filter((th) => th.getBoundingClientRect().right > right).map((th) => th.innerText),
        cutTitles: heads.map((th) => th.querySelector('.layui-table-cell'))
          .filter((cell) => cell.scrollWidth > cell.clientWidth).map((cell) => cell.innerText),
        cutTimes: times.filter(clipped).map((cell) => cell.innerText),
        times: times.map((cell) => cell.innerText.replace(/\s+/g, ' ')).filter(Boolean),
      };
    });
    assert.equal(fit.sideways, 0, 'the table does not scroll sideways');
    assert.deepEqual(fit.outside, []);
    assert.deepEqual(fit.cutTitles, []);
    assert.deepEqual(fit.cutTimes, []);
    assert.ok(fit.times.length >= 6, 'created times of all rows, finished times of two');
    for (const time of fit.times) assert.match(time, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
    await screenshot(page, `downloads-${width}x${height}`);
    await page.close();
  });
}

test('filters by status and by date', async () => {
  const page = await openPage(browser, `${app.origin}/downloads`);
  await waitFor(async () => (await rows(page).count()) === 4, 15000, 'four rows');

  await chooseStatus(page, '错误');
  await waitFor(async () => (await rows(page).count()) === 2, 15000, 'two failed rows');
  await page.locator('#qv-clean-done').click();
  await confirmDialog(page);
  await expectMessage(page, '没有已完成的任务需要清理');
  await chooseStatus(page, '');
  await waitFor(async () => (await rows(page).count()) === 4, 15000, 'all rows again');

  await page.locator('#qv-send-date').click();
  const [, m, d] = day2.split('-').map(Number);
  await page.locator(`.layui-laydate td[lay-ymd="${now.getFullYear()}-${m}-${d}"]`).first().click();
  await waitFor(async () => (await rows(page).count()) === 2, 15000, 'the rows of one date');
  assert.equal(await page.locator('#qv-send-date').inputValue(), day2);
  const dates = await page.locator('.layui-table-main td[data-field="referredDate"]').allInnerTexts();
  assert.deepEqual(dates, [day2, day2]);
  await screenshot(page, 'downloads-filtered');
});

test('row actions: retry, open folder, copy, delete', async () => {
  const page = await openPage(browser, `${app.origin}/downloads`);
  await waitFor(async () => (await rows(page).count()) === 4, 15000, 'four rows');

  // Every column fits, so the action column is the table's own (layui shows its
  // fixed copy only over a table that scrolls sideways).
  await page.locator('.layui-table-main button[lay-event="retry"]').first().click();
  await confirmDialog(page);
  await expectMessage(page, '已加入下载队列');

  // Windows opens folders with explorer.exe, which under Wine is a file browser
  // of its own that no stand-in records.
  if (!wine) {
    await page.locator('a[lay-event="open"]').first().click();
    await waitFor(() => app.opened().includes(folder), 10000, 'the folder to be opened');
  }

  await page.locator('a[lay-event="copy-url"]').first().click();
  await expectMessage(page, '地址已复制到剪贴板');

  const done2 = rows(page).filter({ hasText: `${day2}` }).filter({ hasText: '下载完成' });
  const index = await done2.getAttribute('data-index');
  await page.locator(`.layui-table-main tr[data-index="${index}"] a[lay-event="del"]`).click();
  await confirmDialog(page);
  await expectMessage(page, '删除成功');
  await waitFor(async () => (await rows(page).count()) === 3, 10000, 'the row to go');
  const left = await listing();
  assert.equal(left.data.filter((r) => r.status === '下载完成').length, 1);
});

test('bulk actions retry every failed task and clean up finished ones', async () => {
  const page = await openPage(browser, `${app.origin}/downloads`);
  await waitFor(async () => (await rows(page).count()) === 3, 15000, 'three rows');
  await waitFor(async () => (await listing('?status=%E9%94%99%E8%AF%AF')).count === 2, 30000, 'failed again');
  await page.reload();
  await waitFor(async () => (await rows(page).count()) === 3, 15000, 'three rows');

  await page.locator('#qv-retry-errors').click();
  await expectMessage(page, '重试完成，成功重试 2 个任务');

  await page.locator('#qv-clean-done').click();
  await confirmDialog(page);
  await expectMessage(page, '清理完成，成功删除 1 个任务');
  await waitFor(async () => (await rows(page).count()) === 2, 10000, 'finished rows to go');
  assert.equal((await listing()).data.some((r) => r.status === '下载完成'), false);
  assert.ok(fs.existsSync(folder), 'cleaning the list leaves the files');
});

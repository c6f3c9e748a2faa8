// The downloads page's search and export in a real browser: typing asks once
// the keys rest, the words are marked in the cells (task text never taken for
// markup), the counts follow, a reload keeps the search, and the exported file
// holds the list as searched and sorted, as a spreadsheet should read it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';

import { launchBrowser, openPage, screenshot, startApp, taskRecord, waitFor } from './harness.mjs';

const day = '2026-12-10';
const markupName = 'Zhang<img src=x onerror="window.__xss=1">';

let app;
let browser;

function task(id, name, phone, shop, product) {
  const t = taskRecord({ url: `http://127.0.0.1:9/packages/${day}/${id}.zip`, status: '下载完成', date: day,
                         name, finished: new Date().toISOString() });
  t.OrderInfo.OrderId = id;
  t.OrderInfo.CustomerPhone = phone;
  t.OrderInfo.SpShopName = shop;
  t.ProductInfo.Name = product;
  t.CreatedAt = `${day}T10:00:0${id.slice(-1)}+08:00`;  // QV1004 the newest
  return t;
}

before(async () => {
  const tasks = [
    task('QV1001', '张晓梅', '138-1234-5678', '中心店', 'Wedding Album'),
    task('QV1002', markupName, '139 0000 1111', '中心店', '水晶相册'),
    task('QV1003', '=HYPERLINK("http://x","点我")', '137-5678-0000', '东门店', '台历'),
    task('QV1004', '王芳', '13655556666', '东门店', 'Baby Album'),
  ];
  app = await startApp({ config: { factory_url: 'http://127.0.0.1:9' }, tasks });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

const rows = (page) => page.locator('.layui-table-main tr[data-index]');
const shownIds = (page) => page.locator('.layui-table-main td[data-field="orderId"] .qv-clamp').allTextContents();
const count = (page, key) => page.locator(`#qv-counts [data-count="${key}"] .qv-count-n`).textContent();

test('search, marks, counts, reload and export', async () => {
  const page = await openPage(browser, `${app.origin}/downloads`);
  await waitFor(async () => (await rows(page).count()) === 4, 15000, 'all four rows');
  assert.equal(await page.locator('#qv-search').getAttribute('placeholder'), '订单号 / 客户 / 电话 / 产品 / 店面');

  // Typing: the listing is asked once, after the last key.
  const asked = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname === '/api/downloads') asked.push(u.searchParams.get('q'));
  });
  await page.locator('#qv-search').pressSequentially('5678 店', { delay: 60 });
  await waitFor(async () => (await rows(page).count()) === 2, 10000, 'the two rows with 5678 and 店');
  assert.deepEqual(asked, ['5678 店']);
  assert.deepEqual(await shownIds(page), ['QV1003-2', 'QV1001-2']);
  const marks = await page.locator('.layui-table-main mark.qv-hit').allTextContents();
  assert.deepEqual(marks.sort(), ['5678', '5678', '店', '店'].sort());
  assert.equal(await count(page, 'all'), '2');
  assert.equal(await count(page, 'done'), '2');
  assert.match(page.url(), /\?q=5678\+%E5%BA%97$/);
  await screenshot(page, 'search-marked');

  // Markup in a task is shown as text, marks and all.
  await page.locator('#qv-search').fill('zhang');
  await page.locator('#qv-search').press('Enter');
  await waitFor(async () => (await shownIds(page)).join() === 'QV1002-2', 10000, 'the row of Zhang<img>');
  const nameCell = page.locator('.layui-table-main td[data-field="customerName"] .qv-clamp').first();
  assert.equal(await nameCell.textContent(), markupName);
  assert.equal(await nameCell.locator('mark.qv-hit').textContent(), 'Zhang');
  assert.equal(await page.locator('.layui-table-main img').count(), 0);
  assert.equal(await page.evaluate(() => window.__xss), undefined);

  // Another search, then a reload: the address keeps it.
  await page.locator('#qv-search').fill('东门店');
  await page.locator('#qv-search').press('Enter');
  await waitFor(async () => (await rows(page).count()) === 2, 10000, 'the rows of 东门店');
  await page.reload();
  await waitFor(async () => (await rows(page).count()) === 2, 15000, 'the rows of 东门店 after the reload');
  assert.equal(await page.locator('#qv-search').inputValue(), '东门店');
  assert.equal(await count(page, 'all'), '2');
  assert.equal(await page.locator('.layui-table-main mark.qv-hit').count(), 2);

  // Sorted by order number, descending, then exported.
  await page.locator('.layui-table-header th[data-field="orderId"] .layui-table-sort-desc').click();
  await waitFor(async () => (await shownIds(page)).join() === 'QV1004-2,QV1003-2', 5000, 'the sorted rows');
  const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#qv-export').click()]);
  assert.match(download.suggestedFilename(), /^下载任务-\d{4}-\d{2}-\d{2}\.csv$/);
  const disposition = await page.evaluate(async () => (await fetch('/api/export-downloads',
    { headers: { 'X-Requested-With': 'XMLHttpRequest' } })).headers.get('Content-Disposition'));
  assert.match(disposition, /^attachment; filename="download-tasks-\d{4}-\d{2}-\d{2}\.csv"; filename\*=UTF-8''%E4%B8%8B%E8%BD%BD%E4%BB%BB%E5%8A%A1-\d{4}-\d{2}-\d{2}\.csv$/);
  const bytes = fs.readFileSync(await download.path());
  assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
  const text = bytes.subarray(3).toString('utf8');
  const lines = text.split('\r\n');
  assert.equal(lines.pop(), '');  // every record ends in CR LF
  assert.ok(!/[^\r]\n/.test(text), 'no bare LF');
  assert.equal(lines[0], '送件日期,订单信息,选片店面,客户信息,产品,下载状态,创建时间,完成时间,保存路径,下载地址');
  assert.equal(lines.length, 3);
  assert.ok(lines[1].startsWith(`${day},QV1004-2,东门店,王芳(13655556666),Baby Album(30x30),下载完成,`), lines[1]);
  // A formula from the task list is written as text.
  assert.ok(lines[2].startsWith(`${day},QV1003-2,东门店,"'=HYPERLINK(""http://x"",""点我"")(137-5678-0000)",台历(30x30),`),
    lines[2]);

  // The clear button shows every row again and empties the address's search.
  await page.locator('#qv-search-clear').click();
  await waitFor(async () => (await rows(page).count()) === 4, 10000, 'all rows again');
  assert.equal(new URL(page.url()).search, '');
  assert.equal(await page.locator('.layui-table-main mark.qv-hit').count(), 0);
  assert.deepEqual(page.problems, []);
});

// The downloads table's cells with long text: every cell shows whole lines
// only, a customer's phone number stays whole beside a long name, and a cut
// cell's whole text is one click away in the table's own tip.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchBrowser, screenshot, startApp, taskRecord, waitFor } from './harness.mjs';

const day = '2026-12-15';
const longError = '12-15 15:57:10: 下载文件失败: Failed to connect to pkg.factory.invalid port 443 after ' +
  '21034 ms: Could not connect to server（连接超时），已自动重试 3 次，请检查本机网络或联系工厂平台客服处理';
const longName = '欧阳娜娜娜娜娜（南京新街口旗舰店·二胎宝宝周岁照·加急）';

let app;
let browser;

before(async () => {
  const tasks = [
    taskRecord({ url: 'http://127.0.0.1:9/packages/long-error.zip', status: '错误', date: day,
                 name: longName, error: longError }),
    taskRecord({ url: 'http://127.0.0.1:9/packages/short.zip', status: '错误', date: day,
                 error: '服务器返回错误: 404 Not Found' }),
  ];
  // No login token: nothing is fetched, and the failed rows stay as they are.
  app = await startApp({ config: { factory_url: 'http://127.0.0.1:9' }, tasks });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

/// Every line of text in the table body that is cut by its cell or clamp box:
/// a line must be shown whole or not at all.
function partLines(page) {
  return page.evaluate(() => {
    const cut = [];
    const cells = document.querySelectorAll(
      '.layui-table-view[lay-table-id="qv-download-table"] .layui-table-body .layui-table-cell');
    for (const cell of cells) {
      const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        if (!node.textContent.trim()) continue;
        let top = -Infinity;
        let bottom = Infinity;
        for (let e = node.parentElement; e; e = e.parentElement) {
          if (getComputedStyle(e).overflowY !== 'visible') {
            const box = e.getBoundingClientRect();
            top = Math.max(top, box.top);
            bottom = Math.min(bottom, box.bottom);
          }
          if (e === cell) break;
        }
        const range = document.createRange();
        range.selectNodeContents(node);
        for (const line of range.getClientRects()) {
          const shown = Math.min(line.bottom, bottom) - Math.max(line.top, top);
          if (shown > 0.5 && shown < line.height - 0.5) {
            cut.push(`${node.textContent.slice(0, 24)}…: ${shown.toFixed(1)} of ${line.height.toFixed(1)} px`);
          }
        }
      }
    }
    return cut;
  });
}

async function openTip(page, field, row) {
  const td = page.locator(`.layui-table-main tr[data-index="${row}"] td[data-field="${field}"]`);
  await td.hover();
  const expand = td.locator('.layui-table-grid-down');
  await expand.waitFor({ state: 'visible', timeout: 5000 });
  await expand.click();
  const tip = page.locator('.layui-table-tips .layui-table-tips-main');
  await tip.waitFor({ state: 'visible', timeout: 5000 });
  const text = await tip.innerText();
  await page.locator('.layui-table-tips .layui-table-tips-c').click();
  await tip.waitFor({ state: 'detached', timeout: 5000 });
  return text;
}

for (const [width, height] of [[1366, 768], [1920, 1080]]) {
  test(`long texts at ${width} x ${height}: whole lines, the phone whole, the full text in a tip`, async () => {
    const page = await browser.context.newPage();
    await page.setViewportSize({ width, height });
    await page.goto(`${app.origin}/downloads`);
    await waitFor(async () => (await page.locator('.layui-table-main tr[data-index]').count()) === 2,
      15000, 'two rows');
    // Rows are listed newest first; both have the same time, so find the long one.
    const longRow = await page.evaluate((url) => layui.table.cache['qv-download-table']
      .findIndex((r) => r.fileURL === url), 'http://127.0.0.1:9/packages/long-error.zip');
    assert.ok(longRow >= 0);

    assert.deepEqual(await partLines(page), []);
    const phone = await page.evaluate((row) => {
      const cell = document.querySelector(
        `.layui-table-main tr[data-index="${row}"] td[data-field="customerName"] .layui-table-cell`);
      const span = [...cell.querySelectorAll('.qv-clamp')].find((s) => s.textContent.startsWith('('));
      return { fits: span.scrollWidth <= span.clientWidth && span.scrollHeight <= span.clientHeight,
               inside: span.getBoundingClientRect().bottom <= cell.getBoundingClientRect().bottom };
    }, longRow);
    assert.deepEqual(phone, { fits: true, inside: true }, 'the phone number is shown whole');
    await screenshot(page, `downloads-cells-${width}x${height}`);

    assert.equal(await openTip(page, 'status', longRow), `错误: ${longError}`);
    assert.equal((await openTip(page, 'customerName', longRow)).replace(/\s+/g, ''),
      `${longName}(13800000000)`);
    // A short text that fits gets no expand button.
    const shortRow = 1 - longRow;
    await page.locator(`.layui-table-main tr[data-index="${shortRow}"] td[data-field="status"]`).hover();
    assert.equal(await page.locator('.layui-table-main .layui-table-grid-down').count(), 0);
    await page.close();
  });
}

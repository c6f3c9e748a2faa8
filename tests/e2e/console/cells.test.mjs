// The downloads table's cells with long text: every cell shows whole lines
// only, a customer's phone number stays whole beside a long name, and a cut
// cell's whole text is one click away in the table's own tip.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchBrowser, screenshot, signedInUrl, startApp, taskRecord, waitFor } from './harness.mjs';

const day = '2026-12-15';
const failingUrl = 'http://127.0.0.1:9/packages/2026-12-15/long-error.zip';
const longName = '欧阳娜娜娜娜娜（南京新街口旗舰店·二胎宝宝周岁照·加急）';

let app;
let browser;

before(async () => {
  // The failed task is queued again at start and fails once more, with the
  // program's own error text (time, step, the transfer's reason): three lines
  // and more in its column. The finished one has short texts only.
  const tasks = [
    taskRecord({ url: failingUrl, status: '错误', date: day, name: longName }),
    taskRecord({ url: 'http://127.0.0.1:9/packages/2026-12-15/short.zip', status: '下载完成', date: day,
                 finished: new Date().toISOString() }),
  ];
  app = await startApp({ config: { factory_url: 'http://127.0.0.1:9' }, tasks });
  await waitFor(async () => {
    const res = await fetch(`${app.origin}/api/downloads?status=%E9%94%99%E8%AF%AF`,
      { headers: app.xhr });
    const reply = await res.json();
    return reply.count === 1 && reply.data[0].errorMsg.includes('下载文件失败');
  }, 60000, 'the failed task to fail again');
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

async function openTip(page, field, row, shot = '') {
  const td = page.locator(`.layui-table-main tr[data-index="${row}"] td[data-field="${field}"]`);
  await td.hover();
  const expand = td.locator('.layui-table-grid-down');
  await expand.waitFor({ state: 'visible', timeout: 5000 });
  await expand.click();
  const tip = page.locator('.layui-table-tips .layui-table-tips-main');
  await tip.waitFor({ state: 'visible', timeout: 5000 });
  const text = await tip.innerText();
  if (shot) await screenshot(page, shot);
  await page.locator('.layui-table-tips .layui-table-tips-c').click();
  await tip.waitFor({ state: 'detached', timeout: 5000 });
  return text;
}

for (const [width, height] of [[1366, 768], [1920, 1080]]) {
  test(`long texts at ${width} x ${height}: whole lines, the phone whole, the full text in a tip`, async () => {
    const page = await browser.context.newPage();
    await page.setViewportSize({ width, height });
    await page.goto(await signedInUrl(browser, `${app.origin}/downloads`));
    await waitFor(async () => (await page.locator('.layui-table-main tr[data-index]').count()) === 2,
      15000, 'two rows');
    // Both rows have the same creation time: find the long one.
    const rowsShown = await page.evaluate(() => layui.table.cache['qv-download-table']);
    const longRow = rowsShown.findIndex((r) => r.fileURL === failingUrl);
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

    assert.equal(await openTip(page, 'status', longRow, `downloads-cells-tip-${width}x${height}`), `错误: ${rowsShown[longRow].errorMsg}`);
    assert.equal((await openTip(page, 'customerName', longRow)).replace(/\s+/g, ''),
      `${longName}(13800000000)`);
    // A short text that fits gets no expand button.
    const shortRow = 1 - longRow;
    await page.locator(`.layui-table-main tr[data-index="${shortRow}"] td[data-field="customerName"]`).hover();
    assert.equal(await page.locator('.layui-table-main .layui-table-grid-down').count(), 0);
    await page.close();
  });
}

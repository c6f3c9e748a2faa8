// The low-disk warning on a volume that counts as full: the program is started
// with a reserve larger than any disk (QUORVEL_DISK_RESERVE), so the downloads
// page shows its warning bar and a waiting package fails with the disk-space
// error instead of being received.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser, openPage, screenshot, startApp, startSim, taskRecord, waitFor } from './harness.mjs';

// What the console's own page scripts send with every API call.

const reserve = 2 ** 50;  // 1 PiB
const day = new Date().toISOString().slice(0, 10);

let sim;
let app;
let browser;
let packages;
let folderBase;
let packageUrl;

before(async () => {
  sim = await startSim();
  // A package server that would hand out a small package to anyone who asks.
  packages = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/zip', 'Content-Length': 1000 });
    res.end(Buffer.alloc(1000));
  });
  await new Promise((resolve) => packages.listen(0, '127.0.0.1', resolve));
  packageUrl = `http://127.0.0.1:${packages.address().port}/packages/${day}/full-1.zip`;
  folderBase = fs.mkdtempSync(path.join(process.env.TMPDIR || '/tmp', 'quorvel-disk-'));
  const folder = path.join(folderBase, '客户 B');
  app = await startApp({
    config: { factory_url: sim.base },
    tasks: [taskRecord({ url: packageUrl, status: '待下载', date: day, savePath: folder })],
    env: { QUORVEL_DISK_RESERVE: String(reserve) },
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await sim?.stop();
  await new Promise((resolve) => (packages ? packages.close(resolve) : resolve()));
  if (folderBase) fs.rmSync(folderBase, { recursive: true, force: true });
});

test('GET /api/disk reports the volume as low, and only to the console itself', async () => {
  const res = await fetch(`${app.origin}/api/disk`, { headers: app.xhr });
  assert.equal(res.status, 200);
  const disk = await res.json();
  assert.deepEqual(Object.keys(disk), ['free', 'reserve', 'low']);
  assert.equal(disk.reserve, reserve);
  assert.ok(Number.isInteger(disk.free) && disk.free > 0 && disk.free < reserve, String(disk.free));
  assert.equal(disk.low, true);

  const foreign = await fetch(`${app.origin}/api/disk`, { headers: { ...app.xhr, Origin: 'http://evil.example' } });
  assert.equal(foreign.status, 403);
});

test('the downloads page shows the warning bar and the disk-space error of the package', async () => {
  await waitFor(async () => {
    const reply = await (await fetch(`${app.origin}/api/downloads`, { headers: app.xhr })).json();
    return reply.data?.[0]?.status === '错误';
  }, 60000, 'the package to fail');
  const reply = await (await fetch(`${app.origin}/api/downloads`, { headers: app.xhr })).json();
  assert.match(reply.data[0].errorMsg, /^\d\d-\d\d \d\d:\d\d:\d\d: 磁盘空间不足: 需要 1\.0 PB, 可用 \d+\.\d [KMGT]B$/);
  assert.equal(fs.existsSync(path.join(folderBase, '客户 B', 'a.zip.tmp')), false);

  const page = await openPage(browser, `${app.origin}/downloads`);
  const bar = page.locator('#qv-disk-warning');
  await bar.waitFor({ state: 'visible', timeout: 15000 });
  const text = await bar.innerText();
  assert.match(text, /下载目录所在磁盘空间不足: 可用 \d+\.\d [KMGT]B, 至少需保留 1\.0 PB/);
  await waitFor(async () => (await page.locator('.layui-table-main').innerText()).includes('磁盘空间不足: 需要 1.0 PB'),
                15000, 'the error in the table');
  await screenshot(page, 'downloads-disk-low');
  assert.deepEqual(page.problems, []);
});

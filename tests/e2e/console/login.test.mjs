// The login page in a real browser: the form, its checks, login and logout.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { expectMessage, launchBrowser, openPage, screenshot, startApp, startSim, waitFor, wine } from './harness.mjs';

let sim;
let app;
let browser;

before(async () => {
  sim = await startSim();
  app = await startApp({ config: { factory_url: sim.base } });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await sim?.stop();
});

test('start-up opens a one-time link that lands signed in on the login page', async () => {
  const link = app.opened().trim();
  assert.match(link, new RegExp(`^${app.origin}/sign-in\\?code=[0-9a-f]{32}&next=/login$`));
  const page = await browser.context.newPage();
  await page.goto(link);
  // Signed in, on the page asked for, and the code is not in the address.
  assert.equal(page.url(), `${app.origin}/login`);
  await page.locator('#qv-login').waitFor();
  const port = new URL(app.origin).port;
  const session = (await browser.context.cookies(app.origin)).find((c) => c.name === `quorvel_session_${port}`);
  assert.ok(session);
  assert.equal(session.httpOnly, true);
  assert.equal(session.sameSite, 'Strict');
  assert.equal(session.expires, -1);  // gone with the browser session

  // Without the cookie, the used link and the pages answer how to get in.
  await browser.context.clearCookies();
  for (const target of [link, `${app.origin}/downloads`]) {
    const reply = await page.goto(target);
    assert.equal(reply.status(), 401, target);
    assert.match(await page.locator('body').innerText(), wine ? /通知区域的程序图标/ : /quorvels console-url/);
  }
  await screenshot(page, 'sign-in-needed');
  // A fresh link, as the tray menu opens one, signs in again.
  await page.goto(await app.signInLink('/downloads'));
  assert.equal(page.url(), `${app.origin}/downloads`);
  await page.close();
});

test('logs in and out through the form', async () => {
  const page = await openPage(browser, `${app.origin}/login`);
  await page.locator('#qv-login').waitFor();
  assert.equal(await page.title(), 'Quorvel Desk');
  assert.equal(await page.locator('.qv-nav .layui-this').innerText(), '账号信息');
  await screenshot(page, 'login-form');

  await page.click('#qv-login');
  await expectMessage(page, '用户名和密码不能为空');

  await page.fill('#qv-username', 'demo');
  await page.fill('#qv-password', 'wrong');
  await page.click('#qv-login');
  await expectMessage(page, '登录失败: ');
  assert.equal(await page.locator('#qv-login').isDisabled(), false);

  await page.fill('#qv-password', 'demo123');
  await page.click('#qv-login');
  await expectMessage(page, '登录成功');
  await page.locator('#qv-user-name').waitFor({ timeout: 15000 });
  assert.equal(await page.locator('#qv-user-name').innerText(), 'demo');
  await screenshot(page, 'login-logged-in');

  await page.click('#qv-logout');
  await expectMessage(page, '退出成功');
  await page.locator('#qv-login').waitFor({ timeout: 15000 });
  assert.deepEqual(page.problems, []);
});

test('the background login check runs on every page', async () => {
  const page = await openPage(browser, `${app.origin}/login`);
  const checks = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/check-login')) checks.push(Date.now());
  });
  // Logged out: the first check gets "error" and the checks stop.
  await waitFor(() => checks.length >= 1, 10000, 'the first login check');
  await page.waitForTimeout(4000);
  assert.equal(checks.length, 1);
});

test('a failure text from the server is shown as text', async () => {
  const page = await openPage(browser, `${app.origin}/login`);
  await page.locator('#qv-login').waitFor();
  const markup = '<img src=x onerror="window.__xss=1"><b>bold</b>';
  await page.route('**/do-login', (route) => route.fulfill({
    contentType: 'application/json', body: JSON.stringify({ code: 100, msg: markup }),
  }));
  await page.fill('#qv-username', 'demo');
  await page.fill('#qv-password', 'demo123');
  await page.click('#qv-login');
  await expectMessage(page, `登录失败: ${markup}`);
  assert.equal(await page.locator('.layui-layer-msg img, .layui-layer-msg b').count(), 0);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.deepEqual(page.problems, []);
});

test('a link or a form from elsewhere cannot call an endpoint', async () => {
  const page = await openPage(browser, 'about:blank');
  // Typed in or opened from another program: the browser says Sec-Fetch-Site: none.
  const link = await page.goto(`${app.origin}/api/open-path?path=%2F`);
  assert.equal(link.status(), 403);
  // A form posted from a page that is not the console's.
  await page.setContent(`<form method="post" action="${app.origin}/do-logout"><button>go</button></form>`);
  const [reply] = await Promise.all([page.waitForNavigation(), page.click('button')]);
  assert.equal(reply.status(), 403);
  // The pages themselves still open from a link.
  assert.equal((await page.goto(`${app.origin}/login`)).status(), 200);
});

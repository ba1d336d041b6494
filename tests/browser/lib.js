// What every browser test shares: the browser, the tracker's address, the fixture's facts and
// screenshots. A test file is a plain node script:
//
//   const { run, assert } = require('./lib');
//   run(async ({ page, url, fixture, shot }) => {
//     await page.goto(url + '/index.html');
//     assert.equal(await page.title(), 'VORB Tracker Info');
//     await shot('index');
//   });
//
// run() launches Debian's Chromium (headless, no sandbox and a fresh profile are added by
// playwright-core itself), opens one page, and on a failure keeps a screenshot named
// "failure.png" and exits non-zero. Screenshots land in VORB_SHOTS (under the build directory).
'use strict';
const assert = require('node:assert/strict');
const path = require('node:path');
const { chromium } = require('playwright-core');

function env(name) {
  const value = process.env[name];
  if (!value) throw new Error(name + ' is not set: run the test through run_browser_test.py');
  return value;
}

async function run(body) {
  const url = env('VORB_URL');
  const shots = env('VORB_SHOTS');
  const fixture = JSON.parse(env('VORB_FIXTURE'));
  const browser = await chromium.launch({ executablePath: env('VORB_CHROMIUM') });
  let failed = false;
  let page;
  try {
    const context = await browser.newContext({ acceptDownloads: true });
    page = await context.newPage();
    page.setDefaultTimeout(15000);
    const shot = (name) => page.screenshot({ path: path.join(shots, name + '.png'), fullPage: true });
    await body({ browser, context, page, url, fixture, shot, trackerDir: env('VORB_TRACKER_DIR') });
  } catch (error) {
    failed = true;
    console.error(error);
    if (page) {
      await page.screenshot({ path: path.join(shots, 'failure.png'), fullPage: true }).catch(() => {});
    }
  } finally {
    await browser.close();
  }
  process.exit(failed ? 1 : 0);
}

// The texts of the cells of every data row of the first table matching selector.
async function tableRows(page, selector = 'table') {
  return page.$$eval(selector + ' tr[class]', (rows) =>
    rows.map((row) => Array.from(row.querySelectorAll('td')).map((cell) => cell.textContent)));
}

// Clicks target (a selector on page, or a locator) and waits until the page it leads to has
// loaded. A bare click returns once the navigation has started, so what is read right after it
// may still be the old page or a part of the new one.
async function clickThrough(page, target) {
  const loaded = page.waitForNavigation();
  await Promise.all([loaded, typeof target === 'string' ? page.click(target) : target.click()]);
}

module.exports = { run, assert, tableRows, clickThrough };

// The info page as a browser shows it, and a torrent file downloaded through the browser.
'use strict';
const fs = require('node:fs');
const { run, assert } = require('./lib');

run(async ({ page, url, fixture, shot }) => {
  await page.goto(url + '/info.html');
  assert.equal(await page.title(), 'VORB Tracker Info');
  assert.equal(await page.textContent('h3'), 'VORB Tracker Info');
  const items = await page.$$eval('li', (lis) => lis.map((li) => li.textContent));
  assert.match(items[0], /^Tracker Version: VORB KESP 8\.0 December End-of-month build\.$/);
  assert.match(items[1], /^Server Time: (Mon|Tue|Wed|Thu|Fri|Sat|Sun) [A-Z][a-z]{2} [ 1-3]\d \d\d:\d\d:\d\d \d{4}$/);
  assert.match(items[2], /^Uptime: 0d 00:0\d$/);
  const peers = fixture.torrents.reduce((sum, t) => sum + t.peers.length, 0);
  const tracked = fixture.torrents.filter((t) => t.peers.length > 0).length;
  assert.equal(items[3], `Tracking ${tracked} Files, ${peers} Peers, 1 Unique`);
  assert.equal(items[4], '0 Users');
  // The style sheet was found and applied: the denied class is not there, but the body is.
  const font = await page.$eval('body', (b) => getComputedStyle(b).fontFamily);
  assert.match(font, /system-ui/);
  await shot('info');

  // The torrent file, caught as a download: the attachment never replaces the page.
  const alpha = fixture.torrents.find((t) => t.file === 'alpha.torrent');
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.evaluate((href) => {
      const a = document.createElement('a');
      a.href = href;
      document.body.appendChild(a);
      a.click();
    }, `/torrent.html?info_hash=${alpha.hash}`),
  ]);
  assert.equal(download.suggestedFilename(), 'alpha.torrent');
  const bytes = fs.readFileSync(await download.path());
  assert.ok(bytes.toString('latin1').startsWith('d8:announce'), 'a bencoded torrent');
  assert.equal(page.url(), url + '/info.html');
});

// The index and statistics pages as a person uses them: sort, page, search, open a torrent's
// statistics and download its file, always by clicking what the page offers.
'use strict';
const fs = require('node:fs');
const { run, assert } = require('./lib');

const names = (page) => page.$$eval('table[summary=files] td.name', (cells) => cells.map((c) => c.textContent));

run(async ({ page, url, fixture, shot }) => {
  await page.goto(url + '/index.html');
  assert.equal(await page.title(), 'VORB Tracker Info');
  // Newest first, two to a page.
  assert.deepEqual(await names(page), ['Epsilon Movie', 'delta docs']);
  assert.match(await page.textContent('p.pagenum_top'), /^You are viewing page 1\s/);
  assert.equal(await page.textContent('p.pagenum_bottom'), ' 1 | 2 | 3 ');
  // Seeder and leecher counts carry their colours from the style sheet.
  const colours = await page.$$eval('table[summary=files] tr.odd td[class^=number_], table[summary=files] tr.even td[class^=number_]',
    (cells) => cells.map((c) => [c.className, getComputedStyle(c).color]));
  for (const [cls, colour] of colours) {
    const expected = { number_red: 'rgb(179, 38, 30)', number_yellow: 'rgb(154, 107, 0)', number_green: 'rgb(30, 125, 50)' }[cls];
    assert.equal(colour, expected, cls);
  }
  // The average progress bar is drawn from the configured one-pixel images.
  const bars = await page.$$eval('td.percent img', (imgs) => imgs.map((i) => [i.complete, i.naturalWidth, i.width]));
  assert.ok(bars.length > 0, 'a progress bar');
  for (const [complete, natural, width] of bars) {
    assert.ok(complete && natural === 1 && width > 0, 'bar image loaded');
  }
  await shot('index');

  // Sort by name, ascending.
  await Promise.all([page.waitForNavigation(), page.click('th.name a.sort:text-is("A")')]);
  assert.match(page.url(), /\/index\.html\?sort=1$/);
  assert.deepEqual(await names(page), ['Alpha Movie', 'beta song']);

  // The second page keeps the order.
  await Promise.all([page.waitForNavigation(), page.click('p.pagenum_bottom a:text-is("2")')]);
  assert.match(page.url(), /page=1&sort=1$/);
  assert.deepEqual(await names(page), ['delta docs', 'Epsilon Movie']);
  assert.match(await page.textContent('p.pagenum_top'), /^You are viewing page 2\s/);

  // The search form carries the sort along.
  await page.fill('input[name=search]', 'movie');
  await Promise.all([page.waitForNavigation(), page.press('input[name=search]', 'Enter')]);
  assert.match(page.url(), /sort=1&search=movie$/);
  assert.equal(await page.textContent('p.search_results'), 'Search results for "movie".');
  assert.deepEqual(await names(page), ['Alpha Movie', 'Epsilon Movie']);
  await shot('search');

  // A name with markup is text, not markup.
  await page.goto(url + '/index.html?sort=11');
  assert.deepEqual(await names(page), ['Gamma <b>&"x', 'Epsilon Movie']);
  assert.equal(await page.$$eval('td.name b', (b) => b.length), 0);

  // Statistics of Alpha Movie: two seeders and a leecher halfway.
  await page.goto(url + '/index.html?search=alpha');
  await Promise.all([page.waitForNavigation(), page.click('td.name a.stats')]);
  const alpha = fixture.torrents.find((t) => t.file === 'alpha.torrent');
  assert.equal(page.url(), `${url}/stats.html?info_hash=${alpha.hash}`);
  assert.equal(await page.title(), 'VORB File Info');
  const facts = await page.$$eval('ul li', (lis) => lis.map((li) => li.textContent));
  assert.ok(facts.includes('Name: Alpha Movie'), facts.join('|'));
  assert.ok(facts.includes('Size: 1.50 MB'), facts.join('|'));
  assert.equal(await page.textContent('text=/^Seeders/'), 'Seeders (2)');
  assert.equal(await page.textContent('text=/^Leechers/'), 'Leechers (1)');
  const leecher = await page.$$eval('table[summary=leechers] tr.odd td', (cells) => cells.map((c) => c.textContent));
  assert.equal(leecher[0], '127.0.0.1');  // no accounts: every right, so the whole address
  assert.equal(leecher[3], '768.00 KB (50%)');
  await shot('stats');

  // The download link hands over the torrent file; the page stays.
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('a.download')]);
  assert.equal(download.suggestedFilename(), 'alpha.torrent');
  const bytes = fs.readFileSync(await download.path()).toString('latin1');
  assert.ok(bytes.startsWith('d8:announce') && bytes.includes('11:Alpha Movie'), bytes.slice(0, 60));
  assert.equal(page.url(), `${url}/stats.html?info_hash=${alpha.hash}`);

  // From the index, the DL link of a row does the same with the name in the path.
  await page.goto(url + '/index.html?search=beta');
  const [second] = await Promise.all([page.waitForEvent('download'), page.click('td.download a.download')]);
  assert.equal(second.suggestedFilename(), 'beta.torrent');

  // A phone-sized window: the page is no wider than the screen, the table scrolls in its box.
  await page.setViewportSize({ width: 375, height: 700 });
  await page.goto(url + '/index.html');
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, 'page wider than the phone by ' + overflow);
  await shot('index-phone');
});

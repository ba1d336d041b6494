// The two confirmations a moderator clicks through: the statistics page's change form and the
// index's deletion. Without accounts every request has every right, so the browser is a moderator.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { run, assert } = require('./lib');

const names = (page) => page.$$eval('table[summary=files] td.name', (cells) => cells.map((c) => c.textContent));

run(async ({ page, url, fixture, shot, trackerDir }) => {
  const beta = fixture.torrents.find((t) => t.file === 'beta.torrent');
  const stats = `${url}/stats.html?info_hash=${beta.hash}`;

  // The change form: a new name, a tag and a link; the question first, NO goes back to the form.
  await page.goto(stats);
  await page.fill('input[name=name]', 'Beta & "Friends"');
  await page.selectOption('select[name=tag]', 'Music');
  await page.fill('input[name=infolink]', 'http://example.invalid/beta');
  await Promise.all([page.waitForNavigation(), page.click('input[type=submit][value="Change Info"]')]);
  assert.equal(await page.textContent('body p:has-text("Are you sure")'),
    "Are you sure you want to change the torrent's info?");
  await shot('change-question');
  await Promise.all([page.waitForNavigation(), page.click('a:text-is("NO")')]);
  assert.equal(page.url(), stats);

  // Back on the form, the browser has kept what was typed; this time the link is left out.
  await page.fill('input[name=name]', 'Beta & "Friends"');
  await page.fill('input[name=infolink]', '');
  await page.selectOption('select[name=tag]', 'Music');
  await Promise.all([page.waitForNavigation(), page.click('input[type=submit][value="Change Info"]')]);
  await Promise.all([page.waitForNavigation(), page.click('a:text-is("YES")')]);
  const changes = await page.$$eval('ul li', (lis) => lis.map((li) => li.textContent));
  assert.deepEqual(changes, [
    'Changed name to "Beta & "Friends"" (blank values mean no change).',
    'Changed tag to "Music" (blank values mean no change).',
    'Changed uploader to "" (blank values mean no change).',
    'Changed info link to "" (blank values mean no change).',
  ]);
  await Promise.all([page.waitForNavigation(), page.click('p:has-text("return to the stats page") a')]);
  assert.equal(page.url(), stats);
  // The form now preselects the torrent's tag.
  assert.equal(await page.$eval('select[name=tag]', (s) => s.value), 'Music');

  // The index shows the new name under the Music filter, with the tag in its row.
  await page.goto(url + '/index.html');
  await Promise.all([page.waitForNavigation(), page.click('a[title=Music]:text-is("Music") >> nth=0')]);
  assert.match(page.url(), /filter=Music$/);
  assert.deepEqual(await names(page), ['Beta & "Friends"']);
  assert.equal(await page.textContent('td.tag'), 'Music');
  await shot('filtered');

  // Deletion: the row's Delete link asks first; YES removes the torrent and its file.
  const file = path.join(trackerDir, 'torrents', 'beta.torrent');
  assert.ok(fs.existsSync(file));
  await Promise.all([page.waitForNavigation(), page.click('td a:text-is("Delete")')]);
  assert.equal(await page.textContent('body p:has-text("Are you sure")'),
    `Are you sure you want to delete the torrent ${beta.hash}?`);
  await Promise.all([page.waitForNavigation(), page.click('a:text-is("YES")')]);
  assert.equal(await page.textContent('body p:has-text("Deleted torrent")'),
    `Deleted torrent ${beta.hash}. Click here to return to the tracker.`);
  await shot('deleted');
  assert.ok(!fs.existsSync(file), 'the torrent file is gone');
  await Promise.all([page.waitForNavigation(), page.click('p:has-text("Deleted torrent") a')]);
  const left = await names(page);
  assert.ok(!left.some((n) => n.startsWith('Beta')), left.join('|'));
  assert.equal(left.length, fixture.torrents.filter((t) => t.peers.length > 0).length - 1);
});

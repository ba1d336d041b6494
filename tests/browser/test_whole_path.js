// A person's whole path through the tracker, in the browser: the first administrator made on the
// users page while there are no users, a second user signed up, logged in through the Basic
// challenge, a torrent made on the spot uploaded, found on the index, its statistics page, its
// download, a comment posted, logging out; then the administrator deletes the comment and the
// torrent. One browser context per identity: after a challenge the browser sends Basic to the
// whole origin, and logging out only drops the cookies.
'use strict';
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { run, assert, clickThrough } = require('./lib');

function bencode(value) {
  if (typeof value === 'number') return Buffer.from(`i${value}e`);
  if (typeof value === 'string') value = Buffer.from(value, 'utf8');
  if (Buffer.isBuffer(value)) return Buffer.concat([Buffer.from(`${value.length}:`), value]);
  if (Array.isArray(value)) {
    return Buffer.concat([Buffer.from('l'), ...value.map(bencode), Buffer.from('e')]);
  }
  const keys = Object.keys(value).sort();
  return Buffer.concat([
    Buffer.from('d'),
    ...keys.flatMap((key) => [bencode(key), bencode(value[key])]),
    Buffer.from('e'),
  ]);
}

// A single-file torrent nobody has seen before: its name carries the time of the run.
function makeTorrent() {
  const info = {
    length: 4096,
    name: `whole-path-${Date.now()}.bin`,
    'piece length': 16384,
    pieces: crypto.randomBytes(20),
  };
  const hash = crypto.createHash('sha1').update(bencode(info)).digest('hex');
  return { bytes: bencode({ announce: 'http://elsewhere.invalid/announce', info }), hash };
}

const read = (dir, name) => fs.readFileSync(path.join(dir, name)).toString('latin1');
const exists = (dir, name) => fs.existsSync(path.join(dir, name));

run(async ({ browser, page, url, shot, trackerDir }) => {
  // 1. No users yet: every visitor has every right, so the users page makes the administrator.
  await page.goto(url + '/users.html');
  assert.match(await page.textContent('body'), /WARNING! Your tracker does not have any users\./);
  await page.fill('input[name="us_login"]', 'admin');
  await page.fill('input[name="us_password"]', 'admin-pw');
  await page.fill('input[name="us_password_verify"]', 'admin-pw');
  await page.fill('input[name="us_email"]', 'admin@example.org');
  for (const bit of ['view', 'dl', 'comments', 'upload', 'edit', 'admin', 'signup']) {
    await page.check(`input[name="us_access_${bit}"]`);
  }
  await shot('01-create-admin');
  await clickThrough(page, 'input[type="submit"][value="Create User"]');
  assert.match(await page.textContent('body'), /Created user "admin"\./);
  assert.match(read(trackerDir, 'users.vorb'), /^d5:admind6:accessi127e7:created19:/);
  await shot('02-admin-created');

  // 2. A guest signs up; the account gets the member access.
  const bob = await browser.newContext({
    acceptDownloads: true,
    httpCredentials: { username: 'bob', password: 'bob-pw' },
  });
  const bobPage = await bob.newPage();
  bobPage.setDefaultTimeout(15000);
  const bobShot = (name) =>
    bobPage.screenshot({ path: path.join(process.env.VORB_SHOTS, name + '.png'), fullPage: true });
  await bobPage.goto(url + '/signup.html');
  assert.equal(await bobPage.title(), 'VORB Signup');
  await bobPage.fill('input[name="us_login"]', 'bob');
  await bobPage.fill('input[name="us_password"]', 'bob-pw');
  await bobPage.fill('input[name="us_password_verify"]', 'bob-pw');
  await bobPage.fill('input[name="us_email"]', 'bob@example.org');
  await clickThrough(bobPage, 'input[type="submit"][value="Signup"]');
  assert.match(await bobPage.textContent('body'), /Thanks! You've successfully signed up!/);
  assert.match(read(trackerDir, 'users.vorb'), /3:bobd6:accessi79e/);
  await bobShot('03-signed-up');

  // 3. The login page challenges; the browser answers with the credentials and gets the
  // cookies, which no page script can read.
  await clickThrough(bobPage, 'p:has-text("successfully signed up") a');
  assert.equal(await bobPage.textContent('h3'), 'VORB Login - bob');
  const cookies = await bob.cookies();
  assert.deepEqual(cookies.map((c) => c.name).sort(), ['login', 'md5']);
  for (const cookie of cookies) assert.ok(cookie.httpOnly, cookie.name + ' is HttpOnly');
  assert.equal(cookies.find((c) => c.name === 'login').value, '"bob"');
  assert.equal(await bobPage.evaluate(() => document.cookie), '');
  await bobShot('04-logged-in');

  // 4. Upload a torrent made on the spot, with a name and a tag.
  const torrent = makeTorrent();
  await clickThrough(bobPage, 'a:text-is("Upload a New Torrent")');
  assert.equal(await bobPage.textContent('h3'), 'VORB Torrent Uploader');
  await bobPage.setInputFiles('input[name="torrent"]', {
    name: 'whole-path.torrent',
    mimeType: 'application/x-bittorrent',
    buffer: torrent.bytes,
  });
  await bobPage.fill('input[name="name"]', 'Whole Path <Torrent>');
  await bobPage.selectOption('select[name="tag"]', 'Music');
  await bobShot('05-upload-form');
  await clickThrough(bobPage, 'input[type="submit"][value="Upload"]');
  assert.equal(await bobPage.title(), 'VORB File Uploader');
  assert.equal(await bobPage.textContent('h3'), 'Upload Successful');
  assert.match(await bobPage.textContent('body'), /The uploaded file is ready\./);
  await bobShot('06-uploaded');
  // Written with the configured announce URL, and tagged with its uploader.
  const written = read(path.join(trackerDir, 'torrents'), 'whole-path.torrent');
  assert.ok(written.startsWith('d8:announce25:http://vorb.test/announce4:infod'), written);
  const tags = read(trackerDir, 'tags.vorb');
  assert.ok(tags.includes('4:name20:Whole Path <Torrent>3:tag5:Music8:uploader3:bob'), tags);

  // 5. The index lists it (before any announce: keep_dead), escaped; its statistics page.
  await clickThrough(bobPage, 'a:text-is("Return To Tracker")');
  assert.equal(await bobPage.title(), 'VORB Tracker Info');
  const row = bobPage.locator('tr', { has: bobPage.locator('td.name', { hasText: 'Whole Path <Torrent>' }) });
  assert.equal(await row.count(), 1);
  await bobShot('07-index');
  await clickThrough(bobPage, row.locator('a.stats').first());
  assert.equal(await bobPage.title(), 'VORB File Info');
  assert.match(await bobPage.textContent('body'), new RegExp(`Info Hash: ${torrent.hash}`));
  await bobShot('08-stats');

  // 6. Download it from there: the uploaded bytes, rewritten announce and all.
  const [download] = await Promise.all([
    bobPage.waitForEvent('download'),
    bobPage.click('a.download'),
  ]);
  assert.equal(download.suggestedFilename(), 'whole-path.torrent');
  const downloaded = fs.readFileSync(await download.path()).toString('latin1');
  assert.equal(downloaded, written);

  // 7. Post a comment.
  await bobPage.goto(url + `/comments.html?info_hash=${torrent.hash}`);
  assert.equal(await bobPage.title(), 'VORB Comments');
  await bobPage.fill('textarea[name="comment"]', 'Seeding now, thanks!');
  await clickThrough(bobPage, 'input[type="submit"][value="Submit"]');
  assert.match(await bobPage.textContent('body'), /Your comment has been posted\./);
  await bobPage.goto(url + `/comments.html?info_hash=${torrent.hash}`);
  assert.match(await bobPage.textContent('body'), /Seeding now, thanks!/);
  assert.match(read(trackerDir, 'comments.vorb'), /Seeding now, thanks!/);
  await bobShot('09-commented');

  // 8. Log out: the text, and the cookies are gone (the browser still holds Basic).
  await bobPage.goto(url + '/login.html');
  await clickThrough(bobPage, 'a:text-is("Logout")');
  assert.match(await bobPage.textContent('body'), /Logging out\.\.\. You may need to close your browser window to completely logout\./);
  assert.deepEqual(await bob.cookies(), []);
  await bobShot('10-logged-out');
  await bob.close();

  // 9. The administrator, in a context of their own, deletes the comment, then the torrent.
  const admin = await browser.newContext({
    httpCredentials: { username: 'admin', password: 'admin-pw' },
  });
  const adminPage = await admin.newPage();
  adminPage.setDefaultTimeout(15000);
  const adminShot = (name) =>
    adminPage.screenshot({ path: path.join(process.env.VORB_SHOTS, name + '.png'), fullPage: true });
  await adminPage.goto(url + '/login.html');
  assert.equal(await adminPage.textContent('h3'), 'VORB Login - admin');
  await adminPage.goto(url + `/comments.html?info_hash=${torrent.hash}`);
  await clickThrough(adminPage, 'a:text-is("Delete")');
  assert.match(await adminPage.textContent('body'), /Deleted comment 1\./);
  assert.ok(!read(trackerDir, 'comments.vorb').includes('Seeding now'), 'comment gone');
  await adminShot('11-comment-deleted');

  await adminPage.goto(url + '/index.html');
  const adminRow = adminPage.locator('tr', { has: adminPage.locator('td.name', { hasText: 'Whole Path <Torrent>' }) });
  await clickThrough(adminPage, adminRow.locator('a:text-is("Delete")'));
  assert.match(await adminPage.textContent('body'), /Are you sure you want to delete the torrent/);
  await adminShot('12-delete-question');
  await clickThrough(adminPage, 'a:text-is("YES")');
  assert.match(await adminPage.textContent('body'), new RegExp(`Deleted torrent ${torrent.hash}\\.`));
  assert.ok(!exists(path.join(trackerDir, 'torrents'), 'whole-path.torrent'), 'file gone');
  assert.ok(!read(trackerDir, 'tags.vorb').includes('Whole Path'), 'tag gone');
  await adminPage.goto(url + '/index.html');
  assert.equal(await adminPage.locator('td.name', { hasText: 'Whole Path' }).count(), 0);
  await adminShot('13-torrent-deleted');
  await admin.close();
});

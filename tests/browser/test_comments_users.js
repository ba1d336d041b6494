// The comments, users and admin pages as people use them: the first administrator made on the
// users page while there are no users, a second account created and edited through the forms,
// comments posted (the page's own length check included), read by a guest and moderated, and
// the admin panel's status view.
'use strict';
const path = require('node:path');
const { run, assert, tableRows, clickThrough } = require('./lib');

run(async ({ browser, page, url, fixture, shot }) => {
  // No users yet: every visitor may administer, and the page says so.
  await page.goto(url + '/users.html');
  assert.equal(await page.title(), 'VORB Users Info');
  assert.match(await page.textContent('body'), /WARNING! Your tracker does not have any users\./);
  await shot('users-empty');

  await page.fill('input[name=us_login]', 'root');
  await page.fill('input[name=us_password]', 'pw');
  await page.fill('input[name=us_password_verify]', 'pw');
  await page.fill('input[name=us_email]', 'root@example.org');
  for (const box of ['view', 'dl', 'comments', 'upload', 'edit', 'admin', 'signup']) {
    await page.check(`input[name=us_access_${box}]`);
  }
  await clickThrough(page, 'input[type=submit][value="Create User"]');
  assert.equal(await page.textContent('body p:nth-of-type(3)'),
    'Created user "root". Click here to return to the users page.');

  // From now on a visitor without credentials is a guest: no administration.
  await page.goto(url + '/users.html');
  assert.equal(await page.textContent('p.denied'), 'You are not authorized to view this page.');

  // The administrator, in a context of its own: the login page's challenge hands over the
  // credentials, which the browser then sends to the whole origin.
  const adminContext = await browser.newContext({ httpCredentials: { username: 'root', password: 'pw' } });
  const admin = await adminContext.newPage();
  admin.setDefaultTimeout(15000);
  const adminShot = (name) =>
    admin.screenshot({ path: path.join(process.env.VORB_SHOTS, name + '.png'), fullPage: true });
  await admin.goto(url + '/login.html');
  assert.equal(await admin.textContent('h3'), 'VORB Login - root');

  // A second account whose name needs escaping in HTML, in a URL and in an attribute.
  const awkward = 'Ann "A;B" <x> & co';
  await admin.goto(url + '/users.html');
  await admin.fill('input[name=us_login]', awkward);
  await admin.fill('input[name=us_password]', 'secret');
  await admin.fill('input[name=us_password_verify]', 'secret');
  await admin.fill('input[name=us_email]', 'ann@example.org');
  await admin.check('input[name=us_access_view]');
  await clickThrough(admin, 'input[type=submit][value="Create User"]');
  assert.ok((await admin.textContent('body')).includes(`Created user "${awkward}".`));
  await clickThrough(admin, 'p:has-text("Created user") a');

  let rows = await tableRows(admin, 'table[summary=users]');
  assert.deepEqual(rows.map((r) => [r[0], r[1], r[2]]).sort(), [
    [awkward, 'Basic', 'ann@example.org'],
    ['root', 'Admin', 'root@example.org'],
  ]);
  await adminShot('users-list');

  // Edit through the row's link: the hidden field brings the exact name back.
  const row = admin.locator('table[summary=users] tr', { hasText: 'ann@example.org' });
  await clickThrough(admin, row.locator('text=Edit'));
  assert.equal(await admin.inputValue('input[name=user]'), awkward);
  assert.equal(await admin.inputValue('input[name=us_email]'), 'ann@example.org');
  assert.equal(await admin.isChecked('input[name=us_access_view]'), true);
  await admin.fill('input[name=us_email]', 'ann@other.example');
  await admin.check('input[name=us_access_comments]');
  await admin.check('input[name=us_access_upload]');
  await adminShot('user-edit');
  await clickThrough(admin, 'input[type=submit][value="Edit User"]');
  assert.match(await admin.textContent('body'), /Edited user "Ann "A;B" <x> & co"\./);
  await admin.goto(url + '/users.html?sort=1');
  rows = await tableRows(admin, 'table[summary=users]');
  assert.deepEqual(rows.map((r) => [r[0], r[1], r[2]]), [
    [awkward, 'Uploader', 'ann@other.example'],
    ['root', 'Admin', 'root@example.org'],
  ]);

  // Comments on the first torrent: none yet.
  const alpha = fixture.torrents.find((t) => t.file === 'alpha.torrent');
  const commentsUrl = url + '/comments.html?info_hash=' + alpha.hash;
  await admin.goto(commentsUrl);
  assert.equal(await admin.title(), 'VORB Comments');
  assert.match(await admin.textContent('body'), /No Comments Posted/);
  assert.match(await admin.textContent('ul'), /Name: Alpha Movie/);

  // The page's script refuses an empty comment before anything is sent.
  const alerts = [];
  admin.on('dialog', async (dialog) => { alerts.push(dialog.message()); await dialog.accept(); });
  await admin.click('input[type=submit][value=Submit]');
  assert.deepEqual(alerts, ['You must fill in all the fields.']);
  assert.equal(admin.url(), commentsUrl);

  for (const text of ['First!\nwith a second line', 'Second <b>comment</b>']) {
    await admin.fill('textarea[name=comment]', text);
    await clickThrough(admin, 'input[type=submit][value=Submit]');
    await clickThrough(admin, 'p:has-text("Your comment has been posted.") a');
  }
  const headers = await admin.$$eval('tr.com_header', (trs) => trs.map((tr) => tr.textContent));
  assert.equal(headers.length, 2);
  assert.match(headers[0], /^Comment 1 posted by root \(127\.0\.0\.1\) on .+ \[Delete\]$/);
  const bodies = await admin.$$eval('td.com_body code', (cs) => cs.map((c) => c.innerText));
  assert.deepEqual(bodies.slice(-2), ['First!\nwith a second line', 'Second <b>comment</b>']);
  await adminShot('comments-moderator');

  // A guest reads them with the poster's address hidden and may not post (guest access 67).
  await page.goto(commentsUrl);
  const guestHeaders = await page.$$eval('tr.com_header', (trs) => trs.map((tr) => tr.textContent));
  assert.match(guestHeaders[0], /^Comment 1 posted by root \(HIDDEN\) on [^[]+$/);
  assert.equal(await page.textContent('p.denied'), 'You are not authorized to post comments.');
  await shot('comments-guest');

  // Moderation: one comment, then the rest of the thread.
  await clickThrough(admin,
    admin.locator('tr.com_header', { hasText: 'Comment 1 ' }).locator('text=Delete'));
  await clickThrough(admin, 'p:has-text("Deleted comment 1.") a');
  const left = await admin.$$eval('tr.com_header', (trs) => trs.map((tr) => tr.textContent));
  assert.equal(left.length, 1);
  assert.match(left[0], /^Comment 1 posted by root/);
  await clickThrough(admin, 'text=Delete All');
  await clickThrough(admin, 'p:has-text("Deleted all comments.") a');
  assert.match(await admin.textContent('body'), /No Comments Posted/);

  // Deleting the second account asks first.
  await admin.goto(url + '/users.html');
  await clickThrough(admin, admin.locator('table[summary=users] tr', { hasText: 'ann@other.example' })
    .locator('text=Delete'));
  assert.match(await admin.textContent('body'), /Are you sure you want to delete the user "Ann "A;B" <x> & co"\?/);
  await clickThrough(admin, 'text=OK');
  assert.match(await admin.textContent('body'), /Deleted user "Ann "A;B" <x> & co"\./);
  await admin.goto(url + '/users.html');
  rows = await tableRows(admin, 'table[summary=users]');
  assert.deepEqual(rows.map((r) => r[0]), ['root']);

  // The admin panel's status view (the kill is tested by the process's exit elsewhere).
  await admin.goto(url + '/admin.html');
  assert.equal(await admin.textContent('h3'), 'VORB Admin Panel');
  assert.match(await admin.textContent('body'), /Currently serving \d+ clients \(including you\)!/);
  const linkCells = await admin.$$eval('table[summary=tlink] td', (tds) => tds.map((td) => td.textContent));
  assert.deepEqual(linkCells, ['Type', 'No Link']);
  await adminShot('admin');
});

"""The comments, users and admin pages in the running binary, over raw HTTP: the admin panel's
kill ends the process, a login with CR, LF, a quote and a semicolon is created, edited and
round-trips through the edit form without splitting any answer, and viewing comments writes
nothing while posting does."""
import base64
import hashlib
import html
import os
import re
import shutil
import socket
import tempfile
import time
import unittest
import urllib.parse

from harness import started_tracker
from tracker_tools import bencode, exchange

REALM = b"VORB"


def digest(login, password):
    return hashlib.md5(login + b":" + REALM + b":" + password).digest()


def users_file(accounts):
    """accounts: login -> (password, access)."""
    return bencode({login: {"access": access, "created": "2005 03/14 09:26:53",
                            "email": "a@b.c", "md5": digest(login, password)}
                    for login, (password, access) in accounts.items()})


def request(port, path, params=(), credentials=None, timeout=10):
    """One GET on its own connection, read to the close; (status line, headers, body)."""
    target = path + ("?" + urllib.parse.urlencode(params) if params else "")
    lines = [b"GET " + target.encode("latin-1") + b" HTTP/1.1", b"Host: 127.0.0.1",
             b"Connection: close"]
    if credentials:
        lines.append(b"Authorization: Basic " + base64.b64encode(credentials[0] + b":" +
                                                                 credentials[1]))
    data = exchange(port, b"\r\n".join(lines) + b"\r\n\r\n", timeout)
    head, _, body = data.partition(b"\r\n\r\n")
    status, *header_lines = head.split(b"\r\n")
    headers = [tuple(line.split(b": ", 1)) for line in header_lines]
    return status, headers, body


class AdminKill(unittest.TestCase):
    def test_kill_ends_the_process_only_for_an_administrator(self):
        directory = tempfile.mkdtemp(prefix="vorb-e2e-admin-")
        self.addCleanup(shutil.rmtree, directory, True)
        with open(os.path.join(directory, "users.vorb"), "wb") as f:
            f.write(users_file({b"root": (b"pw", 127), b"mod": (b"pw", 31)}))
        tracker = started_tracker({}, directory=directory)
        self.addCleanup(tracker.close)

        status, _, body = request(tracker.port, "/admin.html", {"ap_kill": "1"},
                                  (b"mod", b"pw"))
        self.assertEqual(status, b"HTTP/1.1 200 OK")
        self.assertIn(b"<p class=\"denied\">You are not authorized to view this page.</p>\n",
                      body)
        time.sleep(0.5)
        self.assertIsNone(tracker.proc.poll())

        # What the browser receives does not matter; the process must end, and in order.
        try:
            request(tracker.port, "/admin.html", {"ap_kill": "1"}, (b"root", b"pw"), timeout=5)
        except OSError:
            pass
        self.assertEqual(tracker.wait(timeout=30), 0)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", tracker.port), timeout=2).close()


class UsersAndComments(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vorb-e2e-pages-")
        os.mkdir(os.path.join(cls.dir, "torrents"))
        info = {"length": 1000, "name": "one.bin", "piece length": 16384,
                "pieces": bytes(range(20))}
        with open(os.path.join(cls.dir, "torrents", "one.torrent"), "wb") as f:
            f.write(bencode({"announce": "http://127.0.0.1/announce", "info": info}))
        cls.hex = hashlib.sha1(bencode(info)).hexdigest()
        with open(os.path.join(cls.dir, "users.vorb"), "wb") as f:
            f.write(users_file({b"root": (b"pw", 127)}))
        cls.tracker = started_tracker({"allowed_dir": "torrents", "vorb_allow_comments": "1",
                                       "vorb_comments_file": "comments.vorb"}, directory=cls.dir)
        cls.port = cls.tracker.port

    @classmethod
    def tearDownClass(cls):
        cls.tracker.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def assertWholeAnswer(self, answer):
        """One status line, no header line that a name broke, a body of the announced length."""
        status, headers, body = answer
        self.assertEqual(status, b"HTTP/1.1 200 OK")
        for header in headers:
            self.assertEqual(len(header), 2, headers)
        self.assertIn((b"Content-Length", b"%d" % len(body)), headers)
        return body

    def test_an_awkward_login_is_created_edited_and_logs_in(self):
        root = (b"root", b"pw")
        login = "a\r\nb\"c;d <e>"
        created = self.assertWholeAnswer(request(self.port, "/users.html", {
            "us_login": login, "us_password": "secret", "us_password_verify": "secret",
            "us_email": "x\ny@e", "us_access_view": "on", "us_access_comments": "on"}, root))
        self.assertIn(b"<p>Created user \"a<br>b&quot;c;d &lt;e&gt;\".", created)
        with open(self.path("users.vorb"), "rb") as f:
            self.assertIn(bencode(login.encode()), f.read())

        # The edit form's hidden field and e-mail value decode to exactly what is stored.
        form = self.assertWholeAnswer(request(self.port, "/users.html",
                                              {"user": login, "action": "edit"}, root))
        fields = dict(re.findall(rb'<input name="(user|us_email)" type=\w+ (?:size=\d+ )?'
                                 rb'value="([^"]*)"', form))
        self.assertEqual(html.unescape(fields[b"user"].decode()), login)
        self.assertEqual(html.unescape(fields[b"us_email"].decode()), "x\ny@e")

        edited = self.assertWholeAnswer(request(self.port, "/users.html", {
            "user": html.unescape(fields[b"user"].decode()), "action": "edit", "ok": "1",
            "us_email": "new@e", "us_access_view": "on", "us_access_edit": "on"}, root))
        self.assertIn(b"<p>Edited user \"a<br>b&quot;c;d &lt;e&gt;\".", edited)

        # The new account logs in with Basic credentials, its access as edited: it may read the
        # comments but no longer post them.
        page = self.assertWholeAnswer(request(self.port, "/comments.html", {"info_hash": self.hex},
                                              (login.encode(), b"secret")))
        self.assertIn(b"<span class=\"username\">a<br>b&quot;c;d &lt;e&gt;</span>", page)
        self.assertIn(b"You are not authorized to post comments.", page)

        # A ":" in the name is refused: it could never log in.
        refused = self.assertWholeAnswer(request(self.port, "/users.html", {
            "us_login": "x:y", "us_password": "p", "us_password_verify": "p",
            "us_email": "e"}, root))
        self.assertIn(b"<p>Unable to create user. Your name must be less than 32 characters long",
                      refused)
        with open(self.path("users.vorb"), "rb") as f:
            self.assertNotIn(b"3:x:y", f.read())

    def test_viewing_writes_nothing_and_posting_writes_the_thread(self):
        for n in range(20):
            made_up = hashlib.sha1(b"%d" % n).hexdigest()
            body = self.assertWholeAnswer(request(self.port, "/comments.html",
                                                  {"info_hash": made_up}))
            self.assertIn(b"<p>No Comments Posted</p>\n", body)
        self.assertFalse(os.path.exists(self.path("comments.vorb")))

        posted = self.assertWholeAnswer(request(self.port, "/comments.html",
                                                {"info_hash": self.hex, "comment": "hello"},
                                                (b"root", b"pw")))
        self.assertIn(b"<p>Your comment has been posted.", posted)
        with open(self.path("comments.vorb"), "rb") as f:
            saved = f.read()
        self.assertTrue(saved.startswith(b"d20:" + bytes.fromhex(self.hex) +
                                         b"ld7:comment5:hello2:ip9:127.0.0.14:name4:root4:time24:"),
                        saved)

        body = self.assertWholeAnswer(request(self.port, "/comments.html",
                                              {"info_hash": self.hex}))
        self.assertIn(b"<li><strong>Name:</strong> one.bin</li>\n", body)
        self.assertIn(b"Comment 1 posted by <strong>root</strong> (HIDDEN) on ", body)


if __name__ == "__main__":
    unittest.main()

"""Accounts and uploads over the wire: a login name that carries CR, LF, a quote and a semicolon
signs up, logs in through Basic and comes back through the cookies without splitting any
answer, and uploads named with separators or control bytes write nothing outside the upload
directory."""
import base64
import os
import unittest
import urllib.parse

from harness import Tracker
from tracker_tools import exchange

BOUNDARY = b"----vorbe2eboundary"


def get(port, path, params=(), headers=()):
    query = urllib.parse.urlencode(params, quote_via=urllib.parse.quote)
    target = path.encode() + (b"?" + query.encode() if query else b"")
    head = b"GET " + target + b" HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
    head += b"".join(h + b"\r\n" for h in headers)
    return split(exchange(port, head + b"\r\n"))


def upload(port, filename, data, fields=()):
    """A multipart POST of the upload form, the file part named filename (bytes, sent raw)."""
    body = b""
    for name, value in fields:
        body += b"--" + BOUNDARY + b"\r\nContent-Disposition: form-data; name=\"" + name + \
            b"\"\r\n\r\n" + value + b"\r\n"
    body += b"--" + BOUNDARY + b"\r\nContent-Disposition: form-data; name=\"torrent\"; " \
        b"filename=\"" + filename + b"\"\r\nContent-Type: application/x-bittorrent\r\n\r\n" + \
        data + b"\r\n--" + BOUNDARY + b"--\r\n"
    head = (b"POST /upload.html HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
            b"Content-Type: multipart/form-data; boundary=" + BOUNDARY + b"\r\n"
            b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n")
    return split(exchange(port, head + body))


def split(answer):
    """(status line, [(name, value)], body); every header line must be "Name: value"."""
    head, _, body = answer.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    headers = []
    for line in lines[1:]:
        name, sep, value = line.partition(b": ")
        if not sep or not name or b"\n" in line or b"\r" in line:
            raise AssertionError("malformed header line %r" % line)
        headers.append((name, value))
    return lines[0], headers, body


def torrent(name):
    return (b"d8:announce20:http://x.invalid/ann4:infod6:lengthi1000e4:name" +
            str(len(name)).encode() + b":" + name +
            b"12:piece lengthi16384e6:pieces20:abcdefghijklmnopqrstee")


class AwkwardLoginName(unittest.TestCase):
    # The blank line would end the header block early; the quote and semicolons would end the
    # cookie value.
    NAME = b"a\r\n\r\nevil=1\"; x;y"

    def test_signs_up_logs_in_and_round_trips_through_the_cookies(self):
        with Tracker({"vorb_realm": "VORB"}) as tracker:
            self.assertTrue(tracker.wait_for_output(b"server - start\n"))
            status, _, body = get(tracker.port, "/signup.html", [
                ("us_login", self.NAME), ("us_password", b"pw"),
                ("us_password_verify", b"pw"), ("us_email", b"a@b.c")])
            self.assertEqual(status, b"HTTP/1.1 200 OK")
            self.assertIn(b"You've successfully signed up!", body)

            # Basic with the right password: the page and two cookies, one header line each.
            basic = b"Authorization: Basic " + base64.b64encode(self.NAME + b":pw")
            status, headers, body = get(tracker.port, "/login.html", headers=[basic])
            self.assertEqual(status, b"HTTP/1.1 200 OK")
            names = [name for name, _ in headers]
            self.assertEqual(names.count(b"Set-Cookie"), 2, headers)
            self.assertIn(b"<h3>VORB Login - a<br><br>evil=1&quot;; x;y</h3>\n", body)
            cookies = [value for name, value in headers if name == b"Set-Cookie"]
            for cookie in cookies:
                self.assertTrue(cookie.endswith(b"; path=/; HttpOnly"), cookie)
            # What the browser sends back: each name="value" pair, the attributes dropped.
            jar = b"; ".join(cookie.split(b"; expires=")[0] for cookie in cookies)
            self.assertEqual(jar.count(b";"), 1, jar)

            status, headers, body = get(tracker.port, "/login.html", headers=[b"Cookie: " + jar])
            self.assertEqual(status, b"HTTP/1.1 200 OK")
            self.assertIn(b"<h3>VORB Login - a<br><br>evil=1&quot;; x;y</h3>\n", body)

            # A wrong password is a guest: the challenge again.
            wrong = b"Authorization: Basic " + base64.b64encode(self.NAME + b":px")
            status, headers, body = get(tracker.port, "/login.html", headers=[wrong])
            self.assertEqual(status, b"HTTP/1.1 401 Unauthorized")
            self.assertIn((b"WWW-Authenticate", b"Basic realm=\"VORB\""), headers)

            # A name with ":" can never log in, so signup refuses it.
            status, _, body = get(tracker.port, "/signup.html", [
                ("us_login", b"a:b"), ("us_password", b"pw"),
                ("us_password_verify", b"pw"), ("us_email", b"a@b.c")])
            self.assertIn(b"Your name must be less than 32 characters long", body)
            with open(os.path.join(tracker.dir, "users.vorb"), "rb") as f:
                users = f.read()
            self.assertIn(str(len(self.NAME)).encode() + b":" + self.NAME, users)
            self.assertNotIn(b"3:a:b", users)


class UploadNames(unittest.TestCase):
    def test_nothing_lands_outside_the_upload_directory(self):
        settings = {"vorb_upload_dir": "torrents", "allowed_dir": "torrents", "keep_dead": "1"}
        with Tracker(settings) as tracker:
            os.mkdir(os.path.join(tracker.dir, "torrents"))
            self.assertTrue(tracker.wait_for_output(b"server - start\n"))
            before = sorted(os.listdir(tracker.dir))
            sent = [
                (b"a\\../../out1.torrent", "out1.torrent"),
                (b"..\\..\\out2.torrent", "out2.torrent"),
                (b"../../out3.torrent", "out3.torrent"),
                (b"C:\\Users\\x\\out4.torrent", "out4.torrent"),
                (b"line\nfeed.torrent", None),
                (b"nul\x00byte.torrent", None),
                (b"tab\tbyte.torrent", None),
                (b"del\x7f.torrent", None),
                (b"quo\"te.torrent", None),
                (b"a/..", None),
            ]
            for i, (filename, stored) in enumerate(sent):
                with self.subTest(filename=filename):
                    status, _, body = upload(tracker.port, filename, torrent(b"f%d" % i))
                    self.assertEqual(status, b"HTTP/1.1 200 OK")
                    if stored:
                        self.assertIn(b"<h3>Upload Successful</h3>\n", body)
                    else:
                        self.assertIn(b"<h3>Upload Failed</h3>\n<p>The uploaded file is corrupt "
                                      b"or invalid.", body)
            self.assertEqual(sorted(os.listdir(os.path.join(tracker.dir, "torrents"))),
                             ["out1.torrent", "out2.torrent", "out3.torrent", "out4.torrent"])
            # Nothing new beside the tracker's own files, nor where "../.." would have led.
            after = sorted(os.listdir(tracker.dir))
            self.assertEqual([name for name in after if name not in before and
                              not name.endswith(".vorb")], [])
            for up in ("..", os.path.join("..", "..")):
                for name in ("out1.torrent", "out2.torrent", "out3.torrent"):
                    self.assertFalse(os.path.exists(os.path.join(tracker.dir, "torrents", up,
                                                                 name)))
            self.assertTrue(tracker.wait_for_output(b"127.0.0.1 uploaded out4.torrent\n"))

            # A part without a name is a bad request; nothing else is written.
            form = b"--B\r\nContent-Disposition: form-data\r\n\r\nx\r\n--B--\r\n"
            answer = exchange(tracker.port, (
                b"POST /upload.html HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                b"Content-Type: multipart/form-data; boundary=B\r\n"
                b"Content-Length: %d\r\n\r\n" % len(form)) + form)
            self.assertTrue(answer.startswith(b"HTTP/1.1 400 Bad Request\r\n"), answer)
            self.assertIn(b"\r\nContent-Length: 0\r\n", answer)
            self.assertEqual(len(os.listdir(os.path.join(tracker.dir, "torrents"))), 4)


if __name__ == "__main__":
    unittest.main()
